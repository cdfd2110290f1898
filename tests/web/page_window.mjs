// The web page's window as a person uses it: through its elements, the
// browser's file chooser and a file dropped on it. Shared by the tests, the
// benchmark and the screenshot.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

export const texts = {
  connect: '连接',
  disconnect: '断开',
  disconnected: '断线',
  portBusy: '该端口现在很忙',
  chooseFirmware: '设备已连接请选择固件文件',
  plainBootloader: '未加密的引导程序',
  readyToProgram: '该设备已准备好进行编程',
  complete: '固件完成',
  endedEarly: '设备在固件发送完之前结束了升级',
  notAnswering: '设备没有响应',
  connecting: '正在进行连接',
  deviceSilent: '设备没有应答，请复位设备或检查端口和波特率',
  lineLost: '串口连接中断',
  runStoppedPartial: '编程中断，设备中的固件不完整',
  notFirmware: '这不是固件文件',
  sendAsIsQuestion: '如果它确实是二进制固件映像（只是看起来像文本），可以按原样逐字节发送。要按原样发送吗？',
  notAnInteger: '不是有效的整数',
  rateOutOfRange: '不是可用的波特率，波特率为 50 - 4000000',
  portNotFound: '找不到该端口',
  portFailed: '无法打开该端口',
};

// The device's answer to identify: a reply frame of six bytes.
const identifyAnswerLength = 6;

export class PageWindow {
  constructor(page) {
    this.page = page;
  }

  control(name) { return this.page.locator(`[data-name="${name}"]`); }
  async text(name) { return (await this.control(name).textContent()) ?? ''; }
  async enabled(name) { return this.control(name).isEnabled(); }
  async boxText(name) { return this.control(name).locator('input').inputValue(); }

  async shown() {
    await this.control('Button_connect').waitFor({timeout: 20_000});
  }

  async waitForText(name, wanted, timeout = 20_000) {
    try {
      await this.page.waitForFunction(
          ([selector, text]) => document.querySelector(selector)?.textContent === text,
          [`[data-name="${name}"]`, wanted], {timeout, polling: 10});
    } catch (error) {
      throw new Error(`${name} shows "${await this.text(name)}", not "${wanted}"`);
    }
  }

  async typeInto(name, text) {
    await this.control(name).locator('input').fill(text);
  }

  async connect() {
    await this.control('Button_connect').click();
    await this.waitForText('Label_code', texts.plainBootloader);
  }

  // Open with the browser's file chooser answering `file`. Open sends
  // identify before the chooser comes up, and a person answers the chooser
  // long after the device has answered that: so does this, once the answer
  // (six bytes) has reached the page, which dispatches input as it arrives.
  async open(file) {
    const received = () => this.page.evaluate(() => window.tarnwickLineLog.received);
    const before = await received();
    const [chooser] = await Promise.all([this.page.waitForEvent('filechooser'), this.control('Button_open').click()]);
    await this.page.waitForFunction((count) => window.tarnwickLineLog.received >= count, before + identifyAnswerLength,
                                    {polling: 5, timeout: 10_000});
    await chooser.setFiles(file);
  }

  // `file` dropped on the window, as a file manager drops it.
  async drop(file) {
    const bytes = [...fs.readFileSync(file)];
    await this.page.evaluate(({name, bytes}) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(bytes)], name));
      const target = document.querySelector('.tarnwick-window');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, {dataTransfer: transfer, bubbles: true, cancelable: true}));
      }
    }, {name: path.basename(file), bytes});
  }

  async program() {
    await this.control('Button_prog').click();
  }

  async progress() {
    const bar = this.control('ProgressBar1');
    return {
      min: Number(await bar.getAttribute('aria-valuemin')),
      max: Number(await bar.getAttribute('aria-valuemax')),
      position: Number(await bar.getAttribute('aria-valuenow')),
    };
  }

  // The reason line says `whole`: in its tooltip whole, on the line cut in
  // its middle where it does not fit (its start and its end kept).
  async expectReason(whole) {
    assert.equal(await this.control('Label_reason').getAttribute('title'), whole);
    const shown = await this.text('Label_reason');
    if (shown === whole) return;
    const [start, end] = shown.split('…');
    assert.ok(end !== undefined && whole.startsWith(start) && whole.endsWith(end) && start.length > 0 && end.length > 0,
              `the line shows "${shown}" for "${whole}"`);
  }

  // The message box's text, once one is up.
  async messageBox(timeout = 10_000) {
    const box = this.page.locator('.tarnwick-box-message');
    await box.waitFor({state: 'visible', timeout});
    return box.textContent();
  }

  async dismissMessageBox() {
    await this.page.locator('.tarnwick-box-ok').click();
  }
}
