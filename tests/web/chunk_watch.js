// Watches, without changing them, the chunks that the page's reads of its
// serial port bring, for the tests over Chromium's own Web Serial: injected
// before the page loads, it counts every byte read (window.tarnwickLineLog,
// as the stand-in keeps it) and each chunk's size.
(() => {
  const log = (window.tarnwickLineLog = {received: 0, chunks: []});
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function() {
    return read.call(this).then((step) => {
      if (step.value instanceof Uint8Array) {
        log.received += step.value.length;
        log.chunks.push(step.value.length);
      }
      return step;
    });
  };
})();
