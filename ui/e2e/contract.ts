// Compares what the page sent with the backend's command table.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { expect } from 'vitest';
import { UI_DIR, type Call } from './harness';

/** Commands the page sends whose backend has not landed yet; shrinks as it does. */
export const EXPECTED_MISSING = new Set([
  'take_pending_open',
  'log_frontend',
  'reveal_item',
  'library_status',
  'pending_imports',
  'pick_folder',
  'scan_library',
  'index_source',
  'load_library',
  'remove_source',
  'remove_items',
  'trash_items',
  'get_frames',
  'best_covers',
  'recorded_date',
  'classify',
  'analyze_item',
  'expand_query',
  'search',
  'search_text',
  'person_clips',
  'preview_proxy',
  'cancel_preview',
  'list_people',
  'rename_person',
  'list_places',
  'set_place',
  'clear_place',
  'share_status',
  'share_update',
  'share_new_code',
  'reframe_clip',
  'erase_clip',
  'transcribe_audio',
  'detect_beats',
  'tts_voices',
  'tts_generate',
  'tts_set_clone',
]);

/** Keys the page sends that no backend argument reads (and the table therefore omits). */
export const UNREAD_KEYS: Record<string, string[]> = {
  recorded_date: ['kind'],
};

export type CommandTable = Map<string, Set<string>>;

/** Reads the table program's JSON: a list of {name, keys}, or {commands: [...]}, or a map name → keys. */
export function parseCommandTable(json: unknown): CommandTable {
  const table: CommandTable = new Map();
  const add = (name: unknown, keys: unknown) => {
    if (typeof name !== 'string') throw new Error(`command table: a command without a name: ${JSON.stringify(name)}`);
    const list = Array.isArray(keys) ? keys : keys && typeof keys === 'object' ? Object.keys(keys) : [];
    table.set(name, new Set(list.map(String)));
  };
  const list = Array.isArray(json) ? json : (json as { commands?: unknown })?.commands;
  if (Array.isArray(list)) {
    for (const entry of list) {
      const e = entry as { name?: unknown; keys?: unknown; args?: unknown };
      add(e.name, e.keys ?? e.args);
    }
  } else if (json && typeof json === 'object') {
    for (const [name, v] of Object.entries(json)) {
      const e = v as { keys?: unknown } | unknown[];
      add(name, Array.isArray(e) ? e : (e as { keys?: unknown })?.keys);
    }
  } else {
    throw new Error('command table: not a JSON list or object');
  }
  return table;
}

/**
 * Where the table comes from: TOVIMAR_COMMAND_TABLE (a JSON file), else the
 * program TOVIMAR_COMMAND_TABLE_PROGRAM, else the table program in the build
 * folder TOVIMAR_BUILD_DIR (default: the repository's build/).
 */
export function loadCommandTable(): { table: CommandTable; from: string } | { missing: string } {
  const file = process.env.TOVIMAR_COMMAND_TABLE;
  if (file) {
    if (!existsSync(file)) return { missing: `TOVIMAR_COMMAND_TABLE names ${file}, which does not exist` };
    return { table: parseCommandTable(JSON.parse(readFileSync(file, 'utf8'))), from: file };
  }
  const build = process.env.TOVIMAR_BUILD_DIR ?? resolve(UI_DIR, '..', 'build');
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

export interface ContractReport {
  failures: string[];
  expectedMissing: string[];
  landed: string[];
}

/**
 * Every command the page sent must be in the table with exactly the keys the
 * page sends ("state" is the backend's own), unless the command is expected missing.
 */
export function checkContract(calls: Call[], table: CommandTable): ContractReport {
  const failures = new Set<string>();
  const expectedMissing = new Set<string>();
  const landed = new Set<string>();
  for (const c of calls) {
    const known = table.get(c.cmd);
    if (!known) {
      if (EXPECTED_MISSING.has(c.cmd)) expectedMissing.add(c.cmd);
      else failures.add(`${c.cmd}: not in the backend's command table`);
      continue;
    }
    if (EXPECTED_MISSING.has(c.cmd)) landed.add(c.cmd);
    const unread = new Set(UNREAD_KEYS[c.cmd] ?? []);
    const sent = new Set(Object.keys(c.args));
    for (const k of sent) {
      if (!known.has(k) && !unread.has(k)) failures.add(`${c.cmd}: sends key \`${k}\`, which the backend does not read`);
    }
    for (const k of known) {
      if (k !== 'state' && !sent.has(k)) failures.add(`${c.cmd}: the backend reads key \`${k}\`, which the page does not send`);
    }
  }
  const sorted = (s: Set<string>) => [...s].sort();
  return { failures: sorted(failures), expectedMissing: sorted(expectedMissing), landed: sorted(landed) };
}

/** The contract test's body: skipped with a note when no table is built. */
export function expectContract(calls: Call[], skip: () => void): void {
  const loaded = loadCommandTable();
  if ('missing' in loaded) {
    console.warn(`contract test skipped: ${loaded.missing}`);
    skip();
    return;
  }
  const report = checkContract(calls, loaded.table);
  console.info(`command table from ${loaded.from}; not built yet: ${report.expectedMissing.join(', ') || 'none'}`);
  if (report.landed.length > 0) console.info(`now in the table, drop from the expected-missing list: ${report.landed.join(', ')}`);
  expect(report.failures).toEqual([]);
}
