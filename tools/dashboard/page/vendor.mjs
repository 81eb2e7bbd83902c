// Copies the chart library from node_modules (as the lockfile pins it) into
// vendor/, which the build embeds: a fresh checkout builds the page without
// reaching the npm registry. Run `npm ci && npm run vendor` after changing
// the version in package.json.
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, 'node_modules', 'uplot', 'dist');
mkdirSync(join(here, 'vendor'), { recursive: true });
for (const file of ['uPlot.iife.min.js', 'uPlot.min.css'])
  copyFileSync(join(dist, file), join(here, 'vendor', file));
