// Turns the built page into a C++ source file: every served file as one Brotli stream in a
// table keyed by its URL path, plus the SHA-256 of every script for the start page's content
// security policy. Usage: node embed_page.mjs <dist folder> <output .cpp>
import { readdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join, relative, extname, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { createHash } from "node:crypto";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node embed_page.mjs <dist> <out.cpp>");
  process.exit(2);
}

// The types the page is made of. Older font formats next to the WOFF2 files are never asked
// for by the web view and stay out of the binary.
const served = new Set([".html", ".js", ".css", ".png", ".woff2"]);

function walk(dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...walk(p));
    else if (entry.isFile() && served.has(extname(entry.name))) files.push(p);
  }
  return files;
}

const files = walk(dist)
  .map((p) => ({ p, key: "/" + relative(dist, p).split(sep).join("/") }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
if (!files.some((f) => f.key === "/index.html")) {
  console.error(`embed_page: ${dist} holds no index.html; build the page first`);
  process.exit(1);
}

const hashes = [];
let body = "";
const entries = [];
files.forEach(({ p, key }, i) => {
  const raw = readFileSync(p);
  if (key.endsWith(".js")) {
    hashes.push(`'sha256-${createHash("sha256").update(raw).digest("base64")}'`);
  }
  const text = [".html", ".js", ".css"].includes(extname(key));
  const packed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_MODE]: text ? constants.BROTLI_MODE_TEXT : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  const bytes = [];
  for (let j = 0; j < packed.length; j += 24) {
    bytes.push(Array.from(packed.subarray(j, j + 24), (b) => b.toString()).join(","));
  }
  body += `const unsigned char kFile${i}[] = {\n${bytes.join(",\n")}};\n`;
  entries.push(`  {${JSON.stringify(key)}, kFile${i}, sizeof kFile${i}, ${raw.length}},`);
});
hashes.sort();

const cpp = `// Generated from the built page by embed_page.mjs; do not edit.
#include "shell/page_files.hpp"

namespace morvane::shell {
namespace {

${body}
const EmbeddedFile kFiles[] = {
${entries.join("\n")}
};

const std::string_view kScriptHashes[] = {
${hashes.map((h) => `  ${JSON.stringify(h)},`).join("\n")}
};

}  // namespace

std::span<const EmbeddedFile> embedded_page_files() { return kFiles; }
std::span<const std::string_view> embedded_script_hashes() { return kScriptHashes; }

}  // namespace morvane::shell
`;

if (!existsSync(out) || readFileSync(out, "utf8") !== cpp) writeFileSync(out, cpp);
