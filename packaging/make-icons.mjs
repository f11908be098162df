// Draws Morvane's icon (a waveform on a dark rounded square) and writes it as RGBA PNG files:
// packaging/icons/{32x32,128x128,128x128@2x}.png and the page's ui/public/favicon.png.
// Usage: node packaging/make-icons.mjs
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size, pixel) {
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) row.set(pixel(x, y), 1 + x * 4);
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Coverage of a unit square centred on (u, v) by the shape, by 4x4 supersampling.
function coverage(inside, u, v, step) {
  let n = 0;
  for (let i = 0; i < 4; i++)
    for (let j = 0; j < 4; j++) if (inside(u + ((i + 0.5) / 4 - 0.5) * step, v + ((j + 0.5) / 4 - 0.5) * step)) n++;
  return n / 16;
}

const bars = [0.18, 0.34, 0.58, 0.82, 0.5, 0.7, 0.95, 0.62, 0.4, 0.26, 0.14];

function icon(size) {
  const step = 1 / size;
  const radius = 0.2;
  const inSquare = (u, v) => {
    const m = 0.04;
    const dx = Math.max(m + radius - u, 0, u - (1 - m - radius));
    const dy = Math.max(m + radius - v, 0, v - (1 - m - radius));
    return u >= m && u <= 1 - m && v >= m && v <= 1 - m && dx * dx + dy * dy <= radius * radius;
  };
  const inBars = (u, v) => {
    const left = 0.17;
    const pitch = (1 - 2 * left) / bars.length;
    const k = Math.floor((u - left) / pitch);
    if (k < 0 || k >= bars.length) return false;
    const within = (u - left) / pitch - k;
    const half = (bars[k] * 0.56) / 2;
    return within > 0.22 && within < 0.78 && Math.abs(v - 0.5) <= half;
  };
  return png(size, (x, y) => {
    const u = (x + 0.5) * step;
    const v = (y + 0.5) * step;
    const bg = coverage(inSquare, u, v, step);
    const fg = coverage(inBars, u, v, step) * bg;
    // Teal at the top of the waveform, warm amber at the bottom.
    const t = v;
    const bar = [Math.round(64 + 180 * t), Math.round(200 - 40 * t), Math.round(190 - 120 * t)];
    const base = [24, 25, 30];
    const rgb = base.map((c, i) => Math.round(c * (1 - fg) + bar[i] * fg));
    return [...rgb, Math.round(255 * bg)];
  });
}

const out = {
  "packaging/icons/32x32.png": 32,
  "packaging/icons/128x128.png": 128,
  "packaging/icons/128x128@2x.png": 256,
  "ui/public/favicon.png": 128,
};
for (const [file, size] of Object.entries(out)) writeFileSync(join(root, file), icon(size));
