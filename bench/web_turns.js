// Injected by bench/web_speed before the page loads: notes when the page
// hands each write to its serial port and when each chunk of its reads
// arrives (performance.now(), ms), in window.tarnwickTurns as [time, bytes]
// pairs, bytes read negative. A few microseconds a call; the page and the
// yardstick carry it alike.
(() => {
  const turns = (window.tarnwickTurns = []);
  const write = WritableStreamDefaultWriter.prototype.write;
  WritableStreamDefaultWriter.prototype.write = function(chunk) {
    turns.push([performance.now(), chunk && chunk.length ? chunk.length : 0]);
    return write.call(this, chunk);
  };
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function() {
    return read.call(this).then((step) => {
      if (step.value instanceof Uint8Array) turns.push([performance.now(), -step.value.length]);
      return step;
    });
  };
})();
