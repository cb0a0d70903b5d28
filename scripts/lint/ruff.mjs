// ruff for the project's Python scripts, run through its WebAssembly build
// (no PyPI here): node scripts/lint/ruff.mjs FILE... prints one line per
// finding, as path:line:column: CODE message, and exits 1 if there is any.
import { readFileSync } from "node:fs";
import { Workspace, PositionEncoding } from "@astral-sh/ruff-wasm-nodejs";

// ruff's default rules (pycodestyle's E4, E7, E9 and pyflakes' F) plus
// flake8-bugbear (B), sorted imports (I) and pycodestyle's line length
// (E501) at 120 columns, the scripts' widest.
const options = {
    "target-version": "py311",  // Debian 12's python3
    "line-length": 120,
    lint: {
        select: ["E4", "E7", "E9", "E501", "F", "B", "I"],
    },
};

const files = process.argv.slice(2);
if (files.length === 0) {
    console.error("usage: node ruff.mjs FILE...");
    process.exit(2);
}
const workspace = new Workspace(options, PositionEncoding.Utf32);
let findings = 0;
for (const file of files) {
    const found = workspace.check(readFileSync(file, "utf8"));
    found.sort((a, b) => a.start_location.row - b.start_location.row ||
                         a.start_location.column - b.start_location.column);
    for (const d of found) {
        const at = d.start_location;
        console.log(`${file}:${at.row}:${at.column}: ${d.code ?? "error"} ${d.message}`);
        findings++;
    }
}
if (findings > 0) {
    console.error(`ruff: ${findings} finding(s) in ${files.length} file(s)`);
    process.exit(1);
}
