// Compares what the page sent with the backend's command table.
import type { Call } from './harness';
import { PENDING_COMMANDS, UNREAD_KEYS } from '../src/lib/commands';
import { loadCommandTable, parseCommandTable, snapshotText } from '../scripts/commandTable.mjs';

/** Commands the page sends whose backend has not landed yet; shrinks as it does. */
export const EXPECTED_MISSING = new Set([
]);

export { UNREAD_KEYS };
export type CommandTable = Map<string, Set<string>>;
export { parseCommandTable, loadCommandTable };

export interface ContractReport {
  failures: string[];
  expectedMissing: string[];
  landed: string[];
}

/**
 * Every command the page sent must be in the table with exactly the keys the
 * page sends ("state" is the backend's own), unless the command is expected missing.
 */
export function checkContract(calls: Call[], table: CommandTable, expected: ReadonlySet<string> = EXPECTED_MISSING): ContractReport {
  const failures = new Set<string>();
  const expectedMissing = new Set<string>();
  const landed = new Set<string>();
  for (const c of calls) {
    const known = table.get(c.cmd);
    if (!known) {
      if (expected.has(c.cmd)) expectedMissing.add(c.cmd);
      else failures.add(`${c.cmd}: not in the backend's command table`);
      continue;
    }
    if (expected.has(c.cmd)) landed.add(c.cmd);
    const unread = new Set<string>((UNREAD_KEYS as Record<string, readonly string[]>)[c.cmd] ?? []);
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

/**
 * The page's command declarations against the table: a command expected
 * missing needs a pending declaration (its name and keys) for the typed client,
 * a pending command the table has is an error (its declaration is to go: the
 * table's keys hold), and the committed snapshot the types are built from must
 * equal the table.
 */
export function checkDeclarations(
  table: CommandTable,
  snapshot?: CommandTable,
  pending: Readonly<Record<string, readonly string[]>> = PENDING_COMMANDS,
): string[] {
  const failures: string[] = [];
  for (const name of EXPECTED_MISSING) {
    if (!(name in pending) && !table.has(name)) failures.push(`${name}: expected missing, but src/lib/commands.ts declares no keys for it`);
  }
  for (const name of Object.keys(pending)) {
    if (table.has(name)) failures.push(`${name}: declared pending, but the backend's table has it: remove it from PENDING_COMMANDS`);
  }
  if (snapshot && snapshotText(snapshot) !== snapshotText(table)) {
    failures.push('commands/table.json differs from the backend\'s table: run `npm run build` to refresh it');
  }
  return failures;
}
