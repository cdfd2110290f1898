// The drawing and event half of the web page's window (web_form1.cpp): an
// Emscripten library, compiled into the page's script by the link step.
//
// It makes one element per control where the C++ side says, shows what the
// C++ side hands it from the control models, and hands every click, the
// pointer entering a box, a dropped file, the timer and port input back to
// the C++ side, which runs them through the window's handlers. It decides
// nothing about the window's behaviour.

var TarnwickPageLibrary = {
  $TarnwickPage__deps: ['$TarnwickSerial', '$FS'],
  $TarnwickPage: {
    client: null,
    controls: [],
    timer: null,
    watched: -1,
    box: null,
    // The largest file the page copies in whole. Firmware for these devices
    // is at most 64 KiB (a HEX file of it some 200 KiB); of a larger file
    // the first part is enough for the window to refuse it, and a film
    // dropped by mistake does not have to fit into the page's memory.
    largestFile: 64 * 1024 * 1024,

    // A handler that waits (the port chooser, the file chooser) stands for
    // a modal dialog: the window takes no
    // other user input meanwhile, while the timer and the port go on. So does
    // a message box.
    takesUserInput: function() {
      return !Asyncify.currData && !(TarnwickPage.box && !TarnwickPage.box.hidden);
    },

    userEvent: function(handler) {
      if (TarnwickPage.takesUserInput()) handler();
    },

    // The longest "start…end" of `text` (whole characters) whose width in
    // the element's font is at most `width` pixels; the text itself when it fits.
    elideMiddle: function(element, text, width) {
      var measure = TarnwickPage.measure || (TarnwickPage.measure = document.createElement('canvas').getContext('2d'));
      var style = getComputedStyle(element);
      measure.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
      var fits = function(candidate) { return measure.measureText(candidate).width <= width; };
      if (fits(text)) return text;
      var characters = Array.from(text);
      var cut = function(kept) {
        var head = Math.ceil(kept / 2);
        return characters.slice(0, head).join('') + '…' + characters.slice(characters.length - (kept - head)).join('');
      };
      var low = 0;
      var high = characters.length - 1;
      while (low < high) {
        var middle = Math.ceil((low + high) / 2);
        if (fits(cut(middle))) {
          low = middle;
        } else {
          high = middle - 1;
        }
      }
      return cut(low);
    },

    font: function(element, name, pixels, bold) {
      element.style.fontFamily = '"' + name + '", "WenQuanYi Micro Hei", "Microsoft YaHei", "PingFang SC", sans-serif';
      element.style.fontSize = pixels + 'px';
      element.style.fontWeight = bold ? 'bold' : 'normal';
    },

    place: function(element, left, top, width, height) {
      element.style.position = 'absolute';
      element.style.left = left + 'px';
      element.style.top = top + 'px';
      if (width !== null) element.style.width = width + 'px';
      if (height !== null) element.style.height = height + 'px';
    },

    makeImage: function(control) {
      var picture = document.createElement('img');
      picture.src = 'picture.jpg';
      picture.alt = '';
      picture.draggable = false;
      control.element.appendChild(picture);
      control.element.style.overflow = 'hidden';
    },

    makeCombo: function(control, index) {
      var element = control.element;
      element.className += ' tarnwick-combo';
      var input = document.createElement('input');
      input.type = 'text';
      input.spellcheck = false;
      input.autocomplete = 'off';
      input.setAttribute('aria-label', control.name);
      var opener = document.createElement('button');
      opener.type = 'button';
      opener.tabIndex = -1;
      opener.className = 'tarnwick-combo-opener';
      opener.textContent = '▾';
      var list = document.createElement('ul');
      list.className = 'tarnwick-combo-list';
      list.hidden = true;
      list.setAttribute('role', 'listbox');
      element.append(input, opener, list);
      control.input = input;
      control.opener = opener;
      control.list = list;
      control.items = null;
      opener.addEventListener('click', function() {
        if (!TarnwickPage.takesUserInput()) return;
        list.hidden = !list.hidden;
        if (!list.hidden) list.style.minWidth = element.offsetWidth + 'px';
      });
      list.addEventListener('mousedown', function(event) {
        var row = event.target.closest('li');
        if (!row) return;
        event.preventDefault();
        input.value = row.textContent;
        control.edited = true;
        list.hidden = true;
        input.focus();
        input.setSelectionRange(0, 0);
      });
      input.addEventListener('input', function() { control.edited = true; });
      input.addEventListener('keydown', function(event) {
        if (event.key === 'Escape') list.hidden = true;
      });
      document.addEventListener('mousedown', function(event) {
        if (!element.contains(event.target)) list.hidden = true;
      });
      element.addEventListener('mouseenter', function() {
        TarnwickPage.userEvent(function() { _tarnwick_pointer_entered(index); });
      });
    },

    makeProgress: function(control) {
      control.element.className += ' tarnwick-progress';
      control.element.setAttribute('role', 'progressbar');
      var fill = document.createElement('div');
      fill.className = 'tarnwick-progress-fill';
      control.element.appendChild(fill);
      control.fill = fill;
    },

    // What every box of the page is made of: the shade over the window, and
    // on it the dialog with its title and its message.
    boxParts: function(shadeClass, caption) {
      var shade = document.createElement('div');
      shade.className = shadeClass;
      var dialog = document.createElement('div');
      dialog.className = 'tarnwick-box';
      dialog.setAttribute('role', 'alertdialog');
      dialog.setAttribute('aria-modal', 'true');
      var title = document.createElement('div');
      title.className = 'tarnwick-box-title';
      title.textContent = caption;
      var message = document.createElement('div');
      message.className = 'tarnwick-box-message';
      return {shade: shade, dialog: dialog, title: title, message: message};
    },

    makeBox: function(client, caption) {
      var parts = TarnwickPage.boxParts('tarnwick-box-shade', caption);
      var box = parts.shade, dialog = parts.dialog, title = parts.title, message = parts.message;
      box.hidden = true;
      var ok = document.createElement('button');
      ok.type = 'button';
      ok.className = 'tarnwick-box-ok';
      ok.textContent = 'OK';
      ok.addEventListener('click', function() { box.hidden = true; });
      dialog.append(title, message, ok);
      box.appendChild(dialog);
      client.appendChild(box);
      box.message = message;
      box.ok = ok;
      return box;
    },

    // Copies a file the user gave the page into the page's file system, in
    // a folder of its own that holds only that file, and returns its path.
    store: async function(file, folder) {
      var bytes = new Uint8Array(await file.slice(0, TarnwickPage.largestFile + 1).arrayBuffer());
      try {
        FS.mkdirTree(folder);
      } catch (error) {
        // There already.
      }
      FS.readdir(folder).forEach(function(name) {
        if (name !== '.' && name !== '..') FS.unlink(folder + '/' + name);
      });
      var path = folder + '/' + (file.name.replace(/\//g, '_') || 'file');
      FS.writeFile(path, bytes);
      return path;
    },

    showError: function(message) {
      var box = TarnwickPage.box;
      // One box at a time: a failure while one is up is not stacked on it.
      if (!box.hidden) return;
      box.message.textContent = message;
      box.hidden = false;
      box.ok.focus();
    },

    acceptDrops: function(target) {
      target.addEventListener('dragover', function(event) {
        if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes('Files')) return;
        event.preventDefault();
        event.dataTransfer.dropEffect = TarnwickPage.takesUserInput() ? 'copy' : 'none';
      });
      target.addEventListener('drop', async function(event) {
        if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
        event.preventDefault();
        if (!TarnwickPage.takesUserInput()) return;
        var file = event.dataTransfer.files[0];
        var path;
        try {
          path = await TarnwickPage.store(file, '/dropped');
        } catch (error) {
          TarnwickPage.showError('Cannot read "' + file.name + '": ' + (error && error.message || error));
          return;
        }
        // Reading took a while: a dialog may have come up meanwhile.
        if (!TarnwickPage.takesUserInput()) return;
        var text = allocateUTF8(path);
        try {
          _tarnwick_drop(text);
        } finally {
          _free(text);
        }
      });
    },
  },

  tarnwick_page_create_window__deps: ['$TarnwickPage'],
  tarnwick_page_create_window: function(captionPointer, width, height, fontPointer, fontPixels) {
    var caption = UTF8ToString(captionPointer);
    var host = document.getElementById('tarnwick') || document.body;
    var frame = document.createElement('div');
    frame.className = 'tarnwick-window';
    var title = document.createElement('div');
    title.className = 'tarnwick-title';
    title.textContent = caption;
    var client = document.createElement('div');
    client.className = 'tarnwick-client';
    client.style.position = 'relative';
    client.style.width = width + 'px';
    client.style.height = height + 'px';
    TarnwickPage.font(client, UTF8ToString(fontPointer), fontPixels, false);
    frame.append(title, client);
    // 正在加载… said that the page was still coming; the window is here now.
    var loading = document.getElementById('loading');
    if (loading) loading.remove();
    host.appendChild(frame);
    document.title = caption;
    TarnwickPage.client = client;
    TarnwickPage.box = TarnwickPage.makeBox(client, caption);
    TarnwickPage.acceptDrops(frame);
  },

  tarnwick_page_create_control__deps: ['$TarnwickPage'],
  tarnwick_page_create_control: function(index, kind, namePointer, left, top, width, height, fontPointer, fontPixels,
                                         bold, wordWrap, tabIndex) {
    // The kinds of layout::Kind, in order.
    var kinds = ['image', 'label', 'button', 'combo_box', 'progress_bar'];
    var control = {name: UTF8ToString(namePointer), kind: kinds[kind], wordWrap: !!wordWrap, width: Math.max(width, 1)};
    var element = document.createElement(control.kind === 'button' ? 'button' : 'div');
    element.className = 'tarnwick-' + control.kind.replace('_', '-');
    element.dataset.name = control.name;
    control.element = element;
    TarnwickPage.font(element, UTF8ToString(fontPointer), fontPixels, bold);
    // Labels size themselves to their text; a wrapped label keeps its width.
    var sized = control.kind !== 'label';
    TarnwickPage.place(element, left, top, sized || control.wordWrap ? width : null, sized ? height : null);
    if (control.kind === 'label') element.style.whiteSpace = control.wordWrap ? 'normal' : 'pre';
    if (control.kind === 'image') TarnwickPage.makeImage(control);
    if (control.kind === 'combo_box') TarnwickPage.makeCombo(control, index);
    if (control.kind === 'progress_bar') TarnwickPage.makeProgress(control);
    if (control.kind === 'button') {
      element.type = 'button';
      element.addEventListener('click', function() {
        TarnwickPage.userEvent(function() { _tarnwick_click(index); });
      });
    }
    var focusable = control.kind === 'combo_box' ? control.input : element;
    if (tabIndex > 0) focusable.tabIndex = tabIndex;
    TarnwickPage.controls[index] = control;
    TarnwickPage.client.insertBefore(element, TarnwickPage.box);
  },

  tarnwick_page_show_label__deps: ['$TarnwickPage'],
  tarnwick_page_show_label: function(index, captionPointer, hintPointer) {
    var control = TarnwickPage.controls[index];
    var caption = UTF8ToString(captionPointer);
    var hint = UTF8ToString(hintPointer);
    // A label on one line with a hint is cut in its middle to its place, as
    // the desktop windows cut it (elide_middle): its start and its end stay.
    var shown = hint && !control.wordWrap ? TarnwickPage.elideMiddle(control.element, caption, control.width) : caption;
    if (control.element.textContent !== shown) control.element.textContent = shown;
    if (control.element.title !== hint) control.element.title = hint;
  },

  tarnwick_page_show_button__deps: ['$TarnwickPage'],
  tarnwick_page_show_button: function(index, captionPointer, enabled) {
    var element = TarnwickPage.controls[index].element;
    var caption = UTF8ToString(captionPointer);
    if (element.textContent !== caption) element.textContent = caption;
    element.disabled = !enabled;
  },

  // Only what differs is touched: rewriting the text would move the caret
  // of a user who is typing, and the box's text is the model's after every
  // handler (take_user_input read it before).
  tarnwick_page_show_combo__deps: ['$TarnwickPage'],
  tarnwick_page_show_combo: function(index, itemsPointer, textPointer, enabled, hintPointer) {
    var control = TarnwickPage.controls[index];
    var itemsText = UTF8ToString(itemsPointer);
    var text = UTF8ToString(textPointer);
    var hint = UTF8ToString(hintPointer);
    if (hint) {
      control.element.title = hint;
    } else {
      control.element.removeAttribute('title');
    }
    if (control.items !== itemsText) {
      control.items = itemsText;
      control.list.replaceChildren.apply(control.list, (itemsText === '' ? [] : itemsText.split('\n')).map(function(item) {
        var row = document.createElement('li');
        row.setAttribute('role', 'option');
        row.textContent = item;
        return row;
      }));
    }
    if (control.input.value !== text) {
      control.input.value = text;
      // A name wider than the box shows its start, as a native box does.
      control.input.scrollLeft = 0;
    }
    if (control.input.disabled === !!enabled) {
      control.input.disabled = !enabled;
      control.opener.disabled = !enabled;
      control.element.classList.toggle('tarnwick-disabled', !enabled);
      if (!enabled) {
        control.list.hidden = true;
        control.input.scrollLeft = 0;
      }
    }
  },

  // The bar is redrawn when it grows by a pixel, as a native bar is: on a
  // fast line the position moves with every reply, far more often than that.
  tarnwick_page_show_progress__deps: ['$TarnwickPage'],
  tarnwick_page_show_progress: function(index, min, max, position) {
    var control = TarnwickPage.controls[index];
    var width = control.width;
    var pixels = Math.round(width * (position - min) / (max - min));
    if (pixels === control.pixels && (position === max) === control.full) return;
    control.pixels = pixels;
    control.full = position === max;
    control.fill.style.transform = 'scaleX(' + pixels / width + ')';
    control.element.setAttribute('aria-valuemin', min);
    control.element.setAttribute('aria-valuemax', max);
    control.element.setAttribute('aria-valuenow', position);
  },

  // The box's text when the user has edited it since it was last read or
  // shown, else nothing (0): then the model holds the box's text already.
  tarnwick_page_combo_text__deps: ['$TarnwickPage'],
  tarnwick_page_combo_text: function(index) {
    var control = TarnwickPage.controls[index];
    if (!control.edited) return 0;
    control.edited = false;
    return allocateUTF8(control.input.value);
  },

  tarnwick_page_set_timer__deps: ['$TarnwickPage'],
  tarnwick_page_set_timer: function(running, interval) {
    if (TarnwickPage.timer !== null) clearInterval(TarnwickPage.timer);
    TarnwickPage.timer = running ? setInterval(function() { _tarnwick_tick(); }, interval) : null;
  },

  tarnwick_page_watch_port__deps: ['$TarnwickPage'],
  tarnwick_page_watch_port: function(handle) {
    TarnwickPage.watched = handle;
    TarnwickSerial.onInput = function(session) {
      if (session === TarnwickPage.watched) _tarnwick_port_input();
    };
  },

  tarnwick_page_show_error__deps: ['$TarnwickPage'],
  tarnwick_page_show_error: function(captionPointer, messagePointer) {
    TarnwickPage.showError(UTF8ToString(messagePointer));
  },

  // A question with 是 and 否 over the window, 否 focused as the default; the
  // caller waits until one is pressed (Escape is 否).
  tarnwick_page_ask__deps: ['$TarnwickPage'],
  tarnwick_page_ask: function(captionPointer, messagePointer) {
    var caption = UTF8ToString(captionPointer);
    var text = UTF8ToString(messagePointer);
    return Asyncify.handleAsync(function() {
      return new Promise(function(resolve) {
        var parts = TarnwickPage.boxParts('tarnwick-box-shade tarnwick-question', caption);
        var shade = parts.shade, dialog = parts.dialog, title = parts.title, message = parts.message;
        message.textContent = text;
        var buttons = document.createElement('div');
        buttons.className = 'tarnwick-box-buttons';
        function answer(yes) {
          shade.remove();
          resolve(yes ? 1 : 0);
        }
        [['是', 'tarnwick-box-yes', true], ['否', 'tarnwick-box-no', false]].forEach(function(made) {
          var button = document.createElement('button');
          button.type = 'button';
          button.className = made[1];
          button.textContent = made[0];
          button.addEventListener('click', function() { answer(made[2]); });
          buttons.appendChild(button);
        });
        dialog.addEventListener('keydown', function(event) {
          if (event.key === 'Escape') answer(false);
        });
        dialog.append(title, message, buttons);
        shade.appendChild(dialog);
        TarnwickPage.client.appendChild(shade);
        buttons.lastChild.focus();
      });
    });
  },

  // The browser's file chooser, for Open. It needs the user's click, so it is
  // opened before anything is awaited; the caller waits until the user has
  // chosen a file or closed the chooser.
  tarnwick_page_pick_file__deps: ['$TarnwickPage'],
  tarnwick_page_pick_file: function(acceptPointer) {
    var accept = UTF8ToString(acceptPointer);
    return Asyncify.handleAsync(async function() {
      var input = document.createElement('input');
      input.type = 'file';
      input.hidden = true;
      if (accept) input.accept = accept;
      var chosen = new Promise(function(resolve) {
        input.addEventListener('change', function() { resolve(input.files.length > 0 ? input.files[0] : null); });
        input.addEventListener('cancel', function() { resolve(null); });
      });
      document.body.appendChild(input);
      input.click();
      var file = await chosen;
      input.remove();
      if (!file) return 0;
      try {
        return allocateUTF8(await TarnwickPage.store(file, '/picked'));
      } catch (error) {
        TarnwickPage.showError('Cannot read "' + file.name + '": ' + (error && error.message || error));
        return 0;
      }
    });
  },
};

mergeInto(LibraryManager.library, TarnwickPageLibrary);
