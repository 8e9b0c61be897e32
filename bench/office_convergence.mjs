// An office of many PCs editing the same certificates and clients at random
// for a while, then the final passes: how many rows diverge between the PCs
// before and after them, and how long the passes take. The PCs are harnesses
// with their own HOME on one vault folder (tests/e2e/office_support.mjs).
//
//   node bench/office_convergence.mjs [--pcs 20] [--seconds 60] [--certs 160] [--clients 170] [--items 100]
//                                     [--harness PATH] [--out FILE.json]
//
// The harness is PATH, else VQ_HARNESS, else build-test/velmoranquist-harness.
// The figures are printed as JSON and written to FILE.json when given.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { officeRun } from '../tests/e2e/office_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
};
const harness = path.resolve(
  option('harness', process.env.VQ_HARNESS ?? path.join(here, '..', 'build-test', 'velmoranquist-harness')),
);
const pcs = Number(option('pcs', 20));
const seconds = Number(option('seconds', 60));
const certs = Number(option('certs', 160));
const clients = Number(option('clients', 170));
const items = Number(option('items', 100));
const out = option('out', null);

const started = Date.now();
const result = await officeRun({ pcs, seconds, certs, clients, items, harness, log: (line) => console.error(line) });
const diverging = (d) => Object.fromEntries(Object.entries(d).map(([k, v]) => [k, `${v.diverging} of ${v.keys}`]));
const figures = {
  harness,
  pcs: result.pcs,
  edit_seconds: Number(result.editSeconds.toFixed(1)),
  calls: result.counts,
  diverging_when_edits_stop: diverging(result.before),
  final_rounds: result.rounds,
  final_passes_seconds: Number(result.passSeconds.toFixed(2)),
  diverging_after_final_passes: diverging(result.final),
  // Rows whose common final version is not the latest version stored anywhere.
  latest_missing: {
    meta: Object.entries(result.expected.meta).filter(([fp, want]) => {
      if (!want) return false;
      const have = result.states.map((s) => JSON.parse(s.meta[fp] ?? 'null'));
      return have.some((h) => !h || h.alias !== want.alias || h.updated_at !== want.updated_at);
    }).length,
    clients: Object.entries(result.expected.clients).filter(([nif, want]) => {
      if (!want) return false;
      const have = result.states.map((s) => JSON.parse(s.clients[nif] ?? 'null'));
      return have.some((h) => !h || h.nombre !== want.nombre || h.updated_at !== want.updated_at);
    }).length,
  },
  total_seconds: Number(((Date.now() - started) / 1000).toFixed(1)),
};
console.log(JSON.stringify(figures, null, 2));
if (out) writeFileSync(out, `${JSON.stringify(figures, null, 2)}\n`);
