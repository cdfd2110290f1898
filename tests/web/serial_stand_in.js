// Stands in for the browser's navigator.serial in the tests and the
// benchmark, injected before the page loads. A port opened here is a
// WebSocket to the test's line bridge (line_bridge.mjs), which carries the
// bytes to and from the simulated device's pseudo-terminal; everything above
// navigator.serial is the page's own.
//
// It behaves as Chromium's Web Serial does where the page can tell: the
// chooser needs a click and a cancelled one rejects with NotFoundError, an
// open port cannot be opened again, close needs both streams unlocked, and
// a port whose device went away errors its readable stream with
// NetworkError and offers no new one.
//
// window.tarnwickStandIn (set by an init script before this one) chooses a
// misbehaviour: {chooser: 'cancel'} or {open: 'fail'}; {finish: 'held'}
// takes the write of finish and never settles it, as a browser whose write
// is stuck on its way to the device, and never sends it; {granted: N} starts
// the page with N ports granted before, as a browser remembers them. window.tarnwickLineLog
// records what the page asked for, for the tests to read.
(() => {
  const choices = window.tarnwickStandIn || {};
  const log = (window.tarnwickLineLog = {opens: [], signals: [], requests: 0, closes: 0, received: 0, held: 0});
  const isFinish = (chunk) => chunk.length === 6 && chunk[0] === 6 && chunk[1] === 0xaa && chunk[2] === 0x6e &&
                              chunk[3] === 0x17;
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');

  class StandInPort extends EventTarget {
    constructor() {
      super();
      this.readable = null;
      this.writable = null;
      this.socket = null;
    }

    getInfo() { return {usbVendorId: 0x04d8, usbProductId: 0x000a}; }

    async open(options) {
      if (this.socket) throw new DOMException('The port is already open.', 'InvalidStateError');
      const baudRate = options && options.baudRate;
      if (!Number.isInteger(baudRate) || baudRate <= 0) {
        throw new TypeError("Failed to execute 'open' on 'SerialPort': Requested baud rate must be greater than zero.");
      }
      log.opens.push({...options});
      if (choices.open === 'fail') throw new DOMException('Failed to open serial port.', 'NetworkError');
      const socket = new WebSocket(`ws://${location.host}/line?baud=${baudRate}`);
      socket.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => {
        socket.onopen = resolve;
        socket.onerror = () => reject(new DOMException('Failed to open serial port.', 'NetworkError'));
      });
      this.socket = socket;
      let input = null;
      this.readable = new ReadableStream({
        start(controller) { input = controller; },
        cancel() {},
      });
      socket.onmessage = (event) => {
        log.received += event.data.byteLength;
        input.enqueue(new Uint8Array(event.data));
      };
      // The bridge closes the socket when the device hangs up; a close the
      // page asked for has taken the socket away first.
      socket.onclose = () => {
        if (this.socket !== socket) return;
        try { input.error(lost()); } catch (error) {}
        this.readable = null;
        this.writable = null;
      };
      this.writable = new WritableStream({
        write(chunk) {
          if (socket.readyState !== WebSocket.OPEN) throw lost();
          if (choices.finish === 'held' && isFinish(chunk)) {
            log.held += 1;
            return new Promise(() => {});
          }
          socket.send(chunk);
        },
      });
    }

    async setSignals(signals) { log.signals.push({...signals}); }

    async close() {
      if ((this.readable && this.readable.locked) || (this.writable && this.writable.locked)) {
        throw new TypeError("Failed to execute 'close' on 'SerialPort': Cannot cancel a locked stream");
      }
      const socket = this.socket;
      this.socket = null;
      this.readable = null;
      this.writable = null;
      log.closes += 1;
      if (socket) socket.close();
    }
  }

  const granted = Array.from({length: choices.granted || 0}, () => new StandInPort());
  const serial = new EventTarget();
  serial.getPorts = async () => granted.slice();
  serial.requestPort = async () => {
    log.requests += 1;
    if (!navigator.userActivation.isActive) {
      throw new DOMException('Must be handling a user gesture to show a permission request.', 'SecurityError');
    }
    if (choices.chooser === 'cancel') throw new DOMException('No port selected by the user.', 'NotFoundError');
    if (granted.length === 0) granted.push(new StandInPort());
    return granted[0];
  };
  Object.defineProperty(Navigator.prototype, 'serial', {get: () => serial, configurable: true});
})();
