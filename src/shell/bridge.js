// Injected at document start into the program's own pages: the command
// channel `invoke(name, args)` and the page sides of the opener, notification
// and dialog modules. The shell fills in the two %%-markers before injecting it.
(() => {
  'use strict';
  const KEY = '%%VQ_CHANNEL_KEY%%';
  const TRANSPORT = '%%VQ_TRANSPORT%%';
  if (window.__velmoranquist) return;

  // In the window each call is posted with a number of its own, and its
  // promise waits here until the shell calls __velmoranquistReply(id, text).
  const waiting = new Map();
  let lastId = 0;
  if (TRANSPORT === 'webkit') {
    Object.defineProperty(window, '__velmoranquistReply', {
      value: (id, text) => {
        const resolve = waiting.get(id);
        waiting.delete(id);
        if (resolve) resolve(text);
      },
      writable: false,
      configurable: false,
    });
  }

  function post(cmd, args) {
    if (TRANSPORT === 'webkit') {
      return new Promise((resolve) => {
        lastId += 1;
        const id = lastId;
        const text = JSON.stringify({ key: KEY, cmd, args });
        waiting.set(id, resolve);
        try {
          window.webkit.messageHandlers.velmoranquist.postMessage({ id, text });
        } catch (e) {
          waiting.delete(id);
          throw e;
        }
      });
    }
    return fetch('/__invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
      cache: 'no-store',
    }).then((r) => r.text());
  }

  async function invoke(cmd, args) {
    if (typeof cmd !== 'string') throw 'invalid command name';
    const payload = args === undefined ? {} : args;
    const text = await post(cmd, payload);
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      throw 'respuesta no válida del programa';
    }
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }

  Object.defineProperty(window, '__velmoranquist', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });

  // Opener: links that would open a new window (target "_blank", or Ctrl or
  // Shift held) to web, mail or phone addresses go to the system.
  const EXTERNAL = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n instanceof HTMLAnchorElement);
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href);
    } catch {
      return;
    }
    if (!EXTERNAL.includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: a.href }).catch((err) => console.error(err));
  });

  // Desktop notifications through the notification module. The permission
  // stays "default" until a request answers, so that pages ask the module's
  // own permission check meanwhile.
  let permission = 'default';
  const mapPermission = (p) => (p === 'prompt' || p === 'prompt-with-rationale' ? 'default' : p);
  class ShellNotification {
    constructor(title, options = {}) {
      this.title = title;
      this.body = options.body;
      invoke('plugin:notification|notify', { options: { ...options, title } }).catch((err) => console.error(err));
    }
    static get permission() {
      return permission;
    }
    static async requestPermission() {
      permission = mapPermission(await invoke('plugin:notification|request_permission', {}));
      return permission;
    }
  }
  Object.defineProperty(window, 'Notification', { value: ShellNotification, writable: false, configurable: true });

  // Native message and confirmation dialogs.
  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: String(message ?? ''), kind: 'info' }).catch(() => {});
  };
  window.confirm = (message) =>
    invoke('plugin:dialog|message', { message: String(message ?? ''), buttons: 'OkCancel' }).then((b) => b === 'Ok');
})();
