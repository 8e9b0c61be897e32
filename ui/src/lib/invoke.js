// The user interface's one way to the core: every command goes through
// invokeCommand, which reports failed commands to the error-report queue.

/** The shell's bridge script puts `invoke(name, args)` here at document start. */
function bridge() {
  const b = globalThis.__velmoranquist;
  if (!b || typeof b.invoke !== 'function') {
    throw new Error('el canal de órdenes del programa no está disponible');
  }
  return b;
}

/** Cuts a text to its first `n` UTF-16 code units. */
export function cutUnits(text, n) {
  return text.length > n ? text.slice(0, n) : text;
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

/**
 * Sends one command with its arguments as one JSON object; resolves with the
 * parsed reply, rejects with the error's text exactly as the core sent it.
 */
export async function invokeCommand(name, args = {}) {
  try {
    return await bridge().invoke(name, args);
  } catch (e) {
    const text = errorText(e);
    if (!name.startsWith('telemetry_')) {
      // Best effort: not awaited, its own failure ignored.
      try {
        Promise.resolve(
          bridge().invoke('telemetry_report', {
            kind: 'command',
            message: cutUnits(`${name}: ${text}`, 2000),
            context: '',
            userNote: '',
          }),
        ).catch(() => {});
      } catch {
        /* no channel: nothing to report through */
      }
    }
    throw text;
  }
}

/**
 * Calls one of the shell's own modules ("plugin:" + module + "|" + command)
 * directly: resolves with its reply, rejects with its error text. Unlike
 * invokeCommand it queues no failure report; the updater and the restart use it.
 */
export async function invokePlugin(name, args = {}) {
  try {
    return await bridge().invoke(name, args);
  } catch (e) {
    throw errorText(e);
  }
}
