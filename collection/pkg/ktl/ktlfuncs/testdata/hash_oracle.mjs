// Oracle for the KTL hash converters: reads one hex-encoded input a line on standard input and
// prints, a line each, MurmurHash3 x86 32-bit (decimal), MurmurHash3 x64 128-bit (the two words in
// hex, as the library prints them) and 64-bit FNV-1a (decimal), all with seed 0.
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../../../../../tools/e2e/npm/node_modules');
const murmur = (await import(path.join(modules, 'murmurhash3js-revisited/index.js'))).default;
const fnv1a = (await import(path.join(modules, '@sindresorhus/fnv1a/index.js'))).default;

for await (const line of createInterface({ input: process.stdin })) {
  const bytes = Uint8Array.from(Buffer.from(line.trim(), 'hex'));
  console.log(`${murmur.x86.hash32(bytes)} ${murmur.x64.hash128(bytes)} ${fnv1a(bytes, { size: 64 })}`);
}
