// The shell's file and message dialogs.
import { invokeCommand } from './invoke.js';

export async function openFileDialog(options = {}) {
  return invokeCommand('plugin:dialog|open', { options });
}
export async function saveFileDialog(options = {}) {
  return invokeCommand('plugin:dialog|save', { options });
}
/** true exactly when the pressed button is the ok one. */
export async function confirmDialog(message, titleOrOptions) {
  const o = typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions || {};
  /** @type {string | { OkCancelCustom: string[] }} */
  let buttons = 'YesNo';
  let ok = 'Yes';
  if (o.okLabel !== undefined || o.cancelLabel !== undefined) {
    ok = o.okLabel ?? 'Yes';
    buttons = { OkCancelCustom: [ok, o.cancelLabel ?? 'No'] };
  }
  const answer = await invokeCommand('plugin:dialog|message', {
    message,
    title: o.title,
    kind: o.kind,
    buttons,
  });
  return answer === ok;
}
