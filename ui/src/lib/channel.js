// Ordered message channels from the shell to the page, for calls that report
// progress before they answer (the updater's download). The page passes a
// Channel as an argument; it travels as the text "__CHANNEL__:{id}". The shell
// delivers each message with
//
//   window.__velmoranquistChannel(id, index, message)
//
// numbering the messages of one channel 0, 1, 2, … in the order they were
// sent. A message that arrives early waits until those before it have come;
// messages to a channel that is closed or unknown are dropped.

const open = new Map();
let nextId = 1;

export class Channel {
  #id;
  #onmessage;
  #next = 0;
  #early = new Map();

  /**
   * `onmessage` receives every message once, in the order the shell sent them.
   * @param {(message: unknown) => void} [onmessage]
   */
  constructor(onmessage = () => {}) {
    this.#id = nextId++;
    this.#onmessage = onmessage;
    open.set(this.#id, this);
  }

  get id() {
    return this.#id;
  }

  /** Stops the channel: later messages are dropped. */
  close() {
    open.delete(this.#id);
    this.#early.clear();
  }

  toJSON() {
    return `__CHANNEL__:${this.#id}`;
  }

  receive(index, message) {
    if (!Number.isInteger(index) || index < this.#next || this.#early.has(index)) return;
    this.#early.set(index, message);
    while (this.#early.has(this.#next) && open.has(this.#id)) {
      const m = this.#early.get(this.#next);
      this.#early.delete(this.#next);
      this.#next += 1;
      this.#onmessage(m);
    }
  }
}

/** The shell's delivery point; `id` may be the number or the channel's text. */
export function deliverChannelMessage(id, index, message) {
  const n = typeof id === 'string' ? Number(id.replace(/^__CHANNEL__:/, '')) : id;
  open.get(n)?.receive(index, message);
}

export function installChannelDelivery(target = globalThis) {
  if (typeof target.__velmoranquistChannel !== 'function') {
    Object.defineProperty(target, '__velmoranquistChannel', {
      value: deliverChannelMessage,
      writable: false,
      configurable: false,
    });
  }
}
