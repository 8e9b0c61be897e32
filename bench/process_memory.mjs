// The memory of a program and of every process it started (the web view's
// web, network and GPU processes, and the sandbox between them), each process
// on its own, from /proc/PID/smaps_rollup: its private memory (Private_Clean +
// Private_Dirty, what it alone holds), the written part of it (Private_Dirty:
// its heaps, which no other process's mapping of the same files changes), and
// its proportional set size (PSS, the shared pages divided among their users),
// in MiB, and the processor time it has used so far (user + system, from
// /proc/PID/stat), in seconds.
import { readFileSync, readdirSync } from 'node:fs';

/** `pid` and every process below it, `pid` first. */
export function processTree(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const tree = [pid];
  for (let grew = true; grew;) {
    grew = false;
    for (const [p, pp] of parent) {
      if (!tree.includes(p) && tree.includes(pp)) {
        tree.push(p);
        grew = true;
      }
    }
  }
  return tree;
}

const mib = (kib) => Number((kib / 1024).toFixed(1));

// The kernel counts processor time in clock ticks of 1/100 s (USER_HZ on Linux).
const TICKS_PER_SECOND = 100;

/** User + system processor time of `pid` so far, in seconds. */
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(((Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND).toFixed(2));
}

/**
 * One row per live process of the tree of `pid`: { pid, name, private, dirty, pss }
 * (MiB) and cpu (seconds). `name` is the process's own (its comm); a second process of the same
 * name is "name#2".
 */
export function treeMemory(pid) {
  const rows = [];
  const seen = new Map();
  for (const p of processTree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      const comm = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      const n = (seen.get(comm) ?? 0) + 1;
      seen.set(comm, n);
      rows.push({
        pid: p,
        name: n === 1 ? comm : `${comm}#${n}`,
        private: mib(kib('Private_Clean') + kib('Private_Dirty')),
        dirty: mib(kib('Private_Dirty')),
        pss: mib(kib('Pss')),
        cpu: cpuSeconds(p),
      });
    } catch {
      /* gone, or not ours to read */
    }
  }
  return rows;
}
