// The contract check itself, on small tables of the shapes the table program may print.
import { describe, expect, it } from 'vitest';
import { checkContract, checkDeclarations, EXPECTED_MISSING, parseCommandTable } from './contract';

describe('contract check', () => {
  it('reads a list, a {commands} object or a name → keys map', () => {
    const shapes = [
      [{ name: 'index_source', keys: ['state', 'root'], runs: 'task' }],
      { commands: [{ name: 'index_source', args: ['state', 'root'] }] },
      { index_source: { keys: ['state', 'root'] } },
      { index_source: ['state', 'root'] },
    ];
    for (const json of shapes) expect(parseCommandTable(json)).toEqual(new Map([['index_source', new Set(['state', 'root'])]]));
  });

  it('fails on unknown commands and on keys either side lacks; lists the expected-missing ones', () => {
    // One name still missing, one that has landed in this table.
    const [missing, landed] = ['make_coffee', 'brew_tea'];
    const table = parseCommandTable([
      { name: 'save_session', keys: ['sources', 'items'] },
      { name: 'match_moments', keys: ['state', 'query', 'topK', 'folder'] },
      { name: landed, keys: [] },
    ]);
    const report = checkContract(
      [
        { cmd: 'save_session', args: { sources: [], items: [] } },
        { cmd: 'match_moments', args: { query: 'x', top_k: 5, folder: null } },
        { cmd: landed, args: {} },
        { cmd: missing, args: {} },
        { cmd: 'get_everything', args: {} },
      ],
      table,
      new Set([missing, landed]),
    );
    expect(report.failures).toEqual([
      'get_everything: not in the backend\'s command table',
      'match_moments: sends key `top_k`, which the backend does not read',
      'match_moments: the backend reads key `topK`, which the page does not send',
    ]);
    expect(report.expectedMissing).toEqual([missing]);
    expect(report.landed).toEqual([landed]);
  });

  it('declarations: a pending command the table has is an error; the snapshot must equal the table', () => {
    const table = parseCommandTable([
      { name: 'get_settings', keys: [] },
      { name: 'detect_beats', keys: ['state', 'path'] },
    ]);
    expect(checkDeclarations(table, table, { detect_beats: ['path'], brew_tea: [] })).toEqual([
      'detect_beats: declared pending, but the backend\'s table has it: remove it from PENDING_COMMANDS',
    ]);
    expect(checkDeclarations(table, table)).toEqual([]);
    const older = parseCommandTable([{ name: 'get_settings', keys: [] }]);
    expect(checkDeclarations(older, table)).toEqual([
      'commands/table.json differs from the backend\'s table: run `npm run build` to refresh it',
    ]);
    expect([...EXPECTED_MISSING].every((n) => checkDeclarations(new Map(), undefined).every((f) => !f.startsWith(`${n}:`)))).toBe(true);
  });
});
