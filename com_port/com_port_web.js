// The Web Serial half of the serial unit in a web page (com_port_web.cpp).
// An Emscripten library: the link step compiles these functions into the
// page's script, where the C++ side calls them.
//
// One session is one opened port: its reader fills a receive buffer from the
// port's readable stream, its writer queues writes to the writable stream in
// order. A session whose port is lost keeps what it received until that is
// read, then answers every call with the loss.

var TarnwickSerialLibrary = {
  $TarnwickSerial__postset: 'TarnwickSerial.start();',
  $TarnwickSerial: {
    sessions: {},
    nextSession: 1,
    // Ports this site was given before, by the names the port box shows.
    granted: [],
    // A port's close under way: opening it again waits for it (a Map, made
    // at start: the library's objects are copied into the script as text).
    closing: null,
    // The page's port watch: called with a session when it has input or was lost.
    onInput: null,

    start: function() {
      TarnwickSerial.closing = new Map();
      if (typeof navigator === 'undefined' || !navigator.serial) return;
      // The port box lists the ports granted before, so the list is read
      // before the window is made.
      addOnPreRun(function() {
        addRunDependency('tarnwick-serial-ports');
        TarnwickSerial.refreshGranted().then(function() { removeRunDependency('tarnwick-serial-ports'); });
      });
      var refresh = function() { TarnwickSerial.refreshGranted(); };
      navigator.serial.addEventListener('connect', refresh);
      navigator.serial.addEventListener('disconnect', refresh);
    },

    refreshGranted: async function() {
      try {
        TarnwickSerial.setGranted(await navigator.serial.getPorts());
      } catch (error) {
        // Without the list the chooser still offers every port.
      }
    },

    setGranted: function(ports) {
      var hex = function(value) { return (value + 0x10000).toString(16).slice(-4); };
      var bases = ports.map(function(port) {
        var info = port.getInfo ? port.getInfo() : {};
        return info.usbVendorId !== undefined ? 'USB ' + hex(info.usbVendorId) + ':' + hex(info.usbProductId || 0)
                                              : '串口';
      });
      var seen = {};
      TarnwickSerial.granted = ports.map(function(port, index) {
        var base = bases[index];
        var repeated = bases.filter(function(other) { return other === base; }).length > 1;
        seen[base] = (seen[base] || 0) + 1;
        return {name: repeated || base === '串口' ? base + ' #' + seen[base] : base, port: port};
      });
    },

    describe: function(error) {
      if (error && typeof error === 'object') return {name: error.name || 'Error', message: error.message || String(error)};
      return {name: 'Error', message: String(error)};
    },

    setText: function(pointer, text) { HEAPU32[pointer >> 2] = allocateUTF8(text); },

    wake: function(session) {
      if (session.wakePending) return;
      session.wakePending = true;
      queueMicrotask(function() {
        session.wakePending = false;
        if (!session.closed && TarnwickSerial.onInput) TarnwickSerial.onInput(session.id);
      });
    },

    // A chunk read: the page handles it at once, in this task, so that the
    // next frame is handed to the writer before anything else runs (a wake
    // already queued takes it along instead). What the handler throws is
    // the page's failure, not the reader's.
    deliver: function(session) {
      if (session.wakePending || session.closed || !TarnwickSerial.onInput) return;
      try {
        TarnwickSerial.onInput(session.id);
      } catch (error) {
        queueMicrotask(function() { throw error; });
      }
    },

    lose: function(session, error) {
      if (session.closed || session.lost) return;
      session.lost = TarnwickSerial.describe(error);
      TarnwickSerial.wake(session);
    },

    // Reads until the session closes or the port is lost. After a break, a
    // framing, parity or overrun error the port offers a new readable stream
    // and reading goes on (the bytes in between are gone, as on any line).
    pump: async function(session) {
      var port = session.port;
      while (!session.closed) {
        var readable = port.readable;
        if (!readable) {
          TarnwickSerial.lose(session, {name: 'LostError', message: 'the port was lost (device removed or closed)'});
          return;
        }
        var reader = readable.getReader();
        session.reader = reader;
        var failure = null;
        try {
          var next = reader.read();
          for (;;) {
            var step = await next;
            if (step.done) break;
            // The next read is asked for before this chunk is handled, so
            // that one is always waiting for the port.
            next = reader.read();
            if (step.value && step.value.length) {
              session.chunks.push(step.value);
              session.queued += step.value.length;
              TarnwickSerial.deliver(session);
            }
          }
        } catch (error) {
          failure = error;
        }
        try { reader.releaseLock(); } catch (error) {}
        session.reader = null;
        if (session.closed) return;
        if (failure === null || !port.readable) {
          var described = failure === null ? {message: 'its input ended'} : TarnwickSerial.describe(failure);
          TarnwickSerial.lose(session, {name: 'LostError', message: 'the port was lost: ' + described.message});
          return;
        }
      }
    },

    // Chromium opens a port again for a second tab, and both would then
    // write to the one device: a lock of the site's, named after the port,
    // keeps each port to one tab at a time. It is held until the port has
    // closed; the function returned lets go of it, and its promise settles
    // once the lock is free for the next open. Without Web Locks nothing is held.
    holdPort: async function(name) {
      if (!navigator.locks) return async function() {};
      var letGo = null;
      var decided = null;
      var held = new Promise(function(resolve) { decided = resolve; });
      var finished = navigator.locks.request('tarnwick-port:' + name, {ifAvailable: true}, function(lock) {
        decided(lock !== null);
        if (lock) return new Promise(function(done) { letGo = done; });
      });
      if (!(await held)) {
        await finished;
        throw new DOMException('the port is open in another tab of this page', 'InvalidStateError');
      }
      return function() {
        letGo();
        return finished.catch(function() {});
      };
    },

    nameOf: function(port) {
      var entry = TarnwickSerial.granted.find(function(granted) { return granted.port === port; });
      return entry ? entry.name : null;
    },

    close: async function(session) {
      var port = session.port;
      // The port closes only with both streams unlocked; the reader's own
      // loop lets go of it only after the cancel has reached it.
      var reader = session.reader;
      try { if (reader) await reader.cancel(); } catch (error) {}
      try { if (reader) reader.releaseLock(); } catch (error) {}
      // What is queued still goes out, as a serial driver sends its queue
      // before it lets go. A write the browser never settles would hold the
      // close, and with it the next open of the port, for ever: each step
      // gets a while (the queue is a frame or two: its time on the line and
      // a second), and then the port is let go as it stands; an open that
      // finds it still open says so.
      var allowance = 1000 + Math.ceil(session.pendingOut * 10 * 1000 / session.baudRate);
      var inTime = function(promise) {
        var timer = null;
        var late = new Promise(function(resolve) { timer = setTimeout(function() { resolve(false); }, allowance); });
        var settled = promise.then(function() { return true; }, function() { return true; });
        return Promise.race([settled, late]).then(function(done) {
          clearTimeout(timer);
          return done;
        });
      };
      if (!(await inTime(session.writer.close()))) {
        session.writer.abort(new DOMException('the port is closing', 'AbortError')).catch(function() {});
      }
      try { session.writer.releaseLock(); } catch (error) {}
      await inTime(port.close());
      await session.release();
    },
  },

  tarnwick_serial_list__deps: ['$TarnwickSerial'],
  tarnwick_serial_list: function() {
    return allocateUTF8(TarnwickSerial.granted.map(function(entry) { return entry.name; }).join('\n'));
  },

  // Asks the browser for the port and opens it; the caller is suspended until
  // then. A port granted before by `name` opens without the chooser, and so
  // does the one port this page holds when `name` is none of them (a user's
  // earlier choice, which the browser remembers, or the browser's policy):
  // its name goes to `pickedPointer`. With none or several, the chooser asks.
  // It needs the user's click, so requestPort is called before anything is
  // awaited.
  tarnwick_serial_open__deps: ['$TarnwickSerial'],
  tarnwick_serial_open: function(namePointer, baudRate, dataBits, pickedPointer, errorNamePointer, errorTextPointer) {
    // Asyncify calls this again when it resumes the caller, to hand over the
    // result: nothing outside handleAsync may write to the caller's memory.
    var name = UTF8ToString(namePointer);
    return Asyncify.handleAsync(async function() {
      var stage = 'no port was chosen';
      try {
        var entry = TarnwickSerial.granted.find(function(granted) { return granted.name === name; });
        var picked = !entry && TarnwickSerial.granted.length === 1 ? TarnwickSerial.granted[0] : null;
        if (picked) entry = picked;
        var port = entry ? entry.port : await navigator.serial.requestPort();
        stage = 'cannot open ' + (entry ? entry.name : 'the chosen port');
        await TarnwickSerial.closing.get(port);
        // A chosen port is named as the other tabs name it once it is granted.
        if (!entry) await TarnwickSerial.refreshGranted();
        var release = await TarnwickSerial.holdPort(entry ? entry.name : TarnwickSerial.nameOf(port) || 'chosen');
        try {
          await port.open({baudRate: baudRate >>> 0, dataBits: dataBits, stopBits: 1, parity: 'none', flowControl: 'none'});
        } catch (error) {
          await release();
          throw error;
        }
        // DTR and RTS stay low until the first write, as on the desktop: a
        // board may reset on either. A port without modem lines refuses; that is fine.
        try { await port.setSignals({dataTerminalReady: false, requestToSend: false}); } catch (error) {}
        var session = {id: TarnwickSerial.nextSession++, port: port, baudRate: baudRate >>> 0, reader: null,
                       writer: port.writable.getWriter(),
                       chunks: [], queued: 0, pendingOut: 0, lost: null, closed: false, wakePending: false,
                       release: release};
        TarnwickSerial.sessions[session.id] = session;
        TarnwickSerial.pump(session);
        if (picked) TarnwickSerial.setText(pickedPointer, picked.name);
        return session.id;
      } catch (error) {
        var described = TarnwickSerial.describe(error);
        TarnwickSerial.setText(errorNamePointer, described.name);
        TarnwickSerial.setText(errorTextPointer, stage + ': ' + described.message);
        return 0;
      }
    });
  },

  tarnwick_serial_close__deps: ['$TarnwickSerial'],
  tarnwick_serial_close: function(id) {
    var session = TarnwickSerial.sessions[id];
    if (!session) return;
    delete TarnwickSerial.sessions[id];
    session.closed = true;
    var port = session.port;
    var done = TarnwickSerial.close(session).then(function() {
      if (TarnwickSerial.closing.get(port) === done) TarnwickSerial.closing.delete(port);
    });
    TarnwickSerial.closing.set(port, done);
  },

  tarnwick_serial_queued_input__deps: ['$TarnwickSerial'],
  tarnwick_serial_queued_input: function(id) {
    var session = TarnwickSerial.sessions[id];
    if (!session) return -1;
    if (session.queued > 0) return session.queued;
    return session.lost ? -1 : 0;
  },

  tarnwick_serial_read__deps: ['$TarnwickSerial'],
  tarnwick_serial_read: function(id, pointer, count) {
    var session = TarnwickSerial.sessions[id];
    if (!session) return -1;
    var copied = 0;
    while (copied < count && session.chunks.length > 0) {
      var chunk = session.chunks[0];
      var taken = Math.min(count - copied, chunk.length);
      HEAPU8.set(chunk.subarray(0, taken), pointer + copied);
      copied += taken;
      if (taken === chunk.length) session.chunks.shift();
      else session.chunks[0] = chunk.subarray(taken);
    }
    session.queued -= copied;
    return copied === 0 && count > 0 && session.lost ? -1 : copied;
  },

  tarnwick_serial_drop_input__deps: ['$TarnwickSerial'],
  tarnwick_serial_drop_input: function(id) {
    var session = TarnwickSerial.sessions[id];
    if (!session) return;
    session.chunks = [];
    session.queued = 0;
  },

  tarnwick_serial_write__deps: ['$TarnwickSerial'],
  tarnwick_serial_write: function(id, pointer, count) {
    var session = TarnwickSerial.sessions[id];
    if (!session || session.lost) return -1;
    session.pendingOut += count;
    session.writer.write(HEAPU8.slice(pointer, pointer + count)).then(
        function() {
          session.pendingOut -= count;
          // Someone asked for the pending output: tell the page when it is all out.
          if (session.pendingOut === 0 && session.drainWatched) {
            session.drainWatched = false;
            TarnwickSerial.wake(session);
          }
        },
        function(error) {
          session.pendingOut -= count;
          TarnwickSerial.lose(session, error);
        });
    return count;
  },

  tarnwick_serial_queued_output__deps: ['$TarnwickSerial'],
  tarnwick_serial_queued_output: function(id) {
    var session = TarnwickSerial.sessions[id];
    if (!session || session.lost) return -1;
    if (session.pendingOut > 0) session.drainWatched = true;
    return session.pendingOut;
  },

  tarnwick_serial_raise_rts__deps: ['$TarnwickSerial'],
  tarnwick_serial_raise_rts: function(id) {
    var session = TarnwickSerial.sessions[id];
    if (!session || session.lost) return -1;
    // A port without modem lines refuses; its bytes still go out.
    session.port.setSignals({requestToSend: true}).catch(function() {});
    return 0;
  },

  tarnwick_serial_set_line__deps: ['$TarnwickSerial'],
  tarnwick_serial_set_line: function(id, line, asserted) {
    var session = TarnwickSerial.sessions[id];
    if (!session || session.lost) return -1;
    var signals = line === 0 ? {dataTerminalReady: asserted !== 0} : {requestToSend: asserted !== 0};
    session.port.setSignals(signals).catch(function() {});
    return 0;
  },

  tarnwick_serial_failure__deps: ['$TarnwickSerial'],
  tarnwick_serial_failure: function(id, errorNamePointer, errorTextPointer) {
    var session = TarnwickSerial.sessions[id];
    var lost = session && session.lost ? session.lost : {name: 'InvalidStateError', message: 'the port is not open'};
    TarnwickSerial.setText(errorNamePointer, lost.name);
    TarnwickSerial.setText(errorTextPointer, lost.message);
  },
};

mergeInto(LibraryManager.library, TarnwickSerialLibrary);
