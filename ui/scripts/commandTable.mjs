// The backend's command table (every command name with the argument keys it
// reads), as printed by the build's `print_command_table`. Shared by the
// build-time type generator and the page tests' contract check.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

/** The committed copy of the table the page's command types are generated from. */
export const SNAPSHOT = join(UI_ROOT, 'commands', 'table.json');

/**
 * Reads the table program's JSON: a list of {name, keys}, or {commands: [...]},
 * or a map name → keys. Answers a Map of name → Set of keys.
 * @param {unknown} json
 * @returns {Map<string, Set<string>>}
 */
export function parseCommandTable(json) {
  /** @type {Map<string, Set<string>>} */
  const table = new Map();
  /** @param {unknown} name @param {unknown} keys */
  const add = (name, keys) => {
    if (typeof name !== 'string') throw new Error(`command table: a command without a name: ${JSON.stringify(name)}`);
    const list = Array.isArray(keys) ? keys : keys && typeof keys === 'object' ? Object.keys(keys) : [];
    table.set(name, new Set(list.map(String)));
  };
  const list = Array.isArray(json) ? json : /** @type {{commands?: unknown}} */ (json)?.commands;
  if (Array.isArray(list)) {
    for (const e of list) add(e?.name, e?.keys ?? e?.args);
  } else if (json && typeof json === 'object') {
    for (const [name, v] of Object.entries(json)) add(name, Array.isArray(v) ? v : v?.keys);
  } else {
    throw new Error('command table: not a JSON list or object');
  }
  return table;
}

/**
 * Where the table comes from: TOVIMAR_COMMAND_TABLE (a JSON file), else the
 * program TOVIMAR_COMMAND_TABLE_PROGRAM, else the table program in the build
 * folder TOVIMAR_BUILD_DIR (default: the repository's build/).
 * @returns {{ table: Map<string, Set<string>>, from: string } | { missing: string }}
 */
export function loadCommandTable() {
  const file = process.env.TOVIMAR_COMMAND_TABLE;
  if (file) {
    if (!existsSync(file)) return { missing: `TOVIMAR_COMMAND_TABLE names ${file}, which does not exist` };
    return { table: parseCommandTable(JSON.parse(readFileSync(file, 'utf8'))), from: file };
  }
  const build = process.env.TOVIMAR_BUILD_DIR ?? resolve(UI_ROOT, '..', 'build');
  const candidates = process.env.TOVIMAR_COMMAND_TABLE_PROGRAM
    ? [process.env.TOVIMAR_COMMAND_TABLE_PROGRAM]
    : [join(build, 'tests', 'print_command_table'), join(build, 'tests', 'tools', 'print_command_table')];
  const program = candidates.find((p) => existsSync(p));
  if (!program) {
    return {
      missing:
        `no command table: ${candidates.join(' or ')} is not built (set TOVIMAR_COMMAND_TABLE to a JSON file ` +
        'or TOVIMAR_COMMAND_TABLE_PROGRAM to the table program)',
    };
  }
  const out = execFileSync(program, { encoding: 'utf8', timeout: 30_000 });
  return { table: parseCommandTable(JSON.parse(out)), from: program };
}

/**
 * The snapshot's text of a table: one command a line, sorted, keys sorted,
 * the backend's own `state` key left out.
 * @param {Map<string, Set<string>>} table
 */
export function snapshotText(table) {
  const lines = [...table.keys()].sort().map((name) => {
    const keys = [...(table.get(name) ?? [])].filter((k) => k !== 'state').sort();
    return `  ${JSON.stringify(name)}: ${JSON.stringify(keys)}`;
  });
  return `{\n${lines.join(',\n')}\n}\n`;
}

/** The committed snapshot as a table. */
export function readSnapshot() {
  return parseCommandTable(JSON.parse(readFileSync(SNAPSHOT, 'utf8')));
}
