import { invokeVia } from '../lib/commands';
import { describe, expect, it } from 'vitest';
import { StateBox, initialState } from './state';
import { createSearchActions } from './searchActions';
import type { ActionDeps } from './actions';
import type { Shot } from '../lib/types';

const hit = (path: string, id = path): Shot => ({ id, path, source: path, thumb: '', start: 0, end: 2, score: 0.5, kind: 'clip' });

function setup(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const box = new StateBox(initialState('en'));
  const calls: [string, Record<string, unknown>][] = [];
  const deps: ActionDeps = {
    desktop: true,
    invoke: invokeVia(async (cmd, args) => {
      calls.push([cmd, args]);
      return await answer(cmd, args);
    }),
    listen: async () => () => {},
    showMessage: async () => {},
    logFrontend: () => {},
  };
  return { box, calls, actions: createSearchActions(box, deps) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('a person’s clips', () => {
  it('keeps the clips under the folder filter and fetches them again when the folder changes', async () => {
    const clips = [hit('/a/x.mp4'), hit('/a/sub/y.mp4'), hit('/b/z.mp4'), hit('/ab/w.mp4')];
    const { box, calls, actions } = setup(async () => clips);
    box.set({ folderFilter: '/a' });
    await actions.showPerson('p7', 'Mia');
    expect(calls).toEqual([['person_clips', { id: 'p7' }]]);
    expect(box.get()).toMatchObject({ query: 'Mia', searchTerms: ['Mia'], searching: false, searchError: null });
    expect(box.get().searchResults.map((h) => h.path)).toEqual(['/a/x.mp4', '/a/sub/y.mp4']);

    box.set({ folderFilter: '/b' });
    await settle();
    expect(calls).toHaveLength(2);
    expect(box.get().searchResults.map((h) => h.path)).toEqual(['/b/z.mp4']);
  });

  it('a failure empties the results and keeps its text; a cleared search ignores a late answer', async () => {
    let release!: (v: unknown) => void;
    const { box, actions } = setup((cmd) =>
      cmd === 'person_clips' ? Promise.reject('people table missing') : new Promise((r) => (release = r)),
    );
    box.set({ searchResults: [hit('/old.mp4')] });
    await actions.showPerson('p1', 'Leo');
    expect(box.get()).toMatchObject({ searchResults: [], searchError: 'people table missing', searching: false });

    const pending = actions.runSearch('harbour lights');
    await settle();
    actions.clearSearch();
    release(['harbour']);
    await pending;
    expect(box.get()).toMatchObject({ query: '', searching: false, searchResults: [], searchTerms: [] });
    // the folder changing after a clear runs nothing again
    box.set({ folderFilter: '/x' });
    await settle();
    expect(box.get().searching).toBe(false);
  });
});
