// The page side of the shell's updater module and the restart of the process
// module. An update handle is the record "plugin:updater|check" answers:
// rid (the shell's resource number of the pending update), version,
// currentVersion, and whatever else the manifest named (date, body).

import { invokePlugin } from './invoke.js';
import { Channel } from './channel.js';

export const CHECK_TIMEOUT_MS = 15000;

/** null when there is no update, else the update handle. */
export async function check() {
  const reply = await invokePlugin('plugin:updater|check', { timeout: CHECK_TIMEOUT_MS });
  return reply ?? null;
}

// Runs one call that reports its progress on a channel; the channel is closed
// once the call has answered either way.
async function withProgress(name, args, onEvent) {
  const channel = new Channel(onEvent);
  try {
    return await invokePlugin(name, { ...args, onEvent: channel });
  } finally {
    channel.close();
  }
}

/**
 * Downloads, verifies and installs the update. `onEvent` receives
 * {event: "Started", data: {contentLength?}}, {event: "Progress", data:
 * {chunkLength}} and {event: "Finished"}.
 */
export function downloadAndInstall(update, onEvent) {
  return withProgress('plugin:updater|download_and_install', { rid: update.rid }, onEvent);
}

/** The two halves of downloadAndInstall, for a flow that wants them apart. */
export function download(update, onEvent) {
  return withProgress('plugin:updater|download', { rid: update.rid }, onEvent);
}
export function install(update) {
  return invokePlugin('plugin:updater|install', { rid: update.rid });
}

/** Releases the shell's resource behind a handle that will not be installed. */
export function close(update) {
  return invokePlugin('plugin:resources|close', { rid: update.rid });
}

/** Ends this process and starts the program again. */
export function restart() {
  return invokePlugin('plugin:process|restart', {});
}
