// The desktop's browser and clipboard, through the shell.
import { invokeCommand } from './invoke.js';

export const openUrl = (url) => invokeCommand('plugin:opener|open_url', { url });
export const copyText = (text) => invokeCommand('plugin:clipboard-manager|write_text', { text });
