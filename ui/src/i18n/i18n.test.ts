import { describe, expect, it } from 'vitest';
import { TABLES, translate } from './index';

const placeholders = (text: string) => [...text.matchAll(/\{([^{}]+)\}/g)].map((m) => m[1]).sort();

describe('text tables', () => {
  const en = Object.keys(TABLES.en).sort();

  it('every language has every key', () => {
    expect(en.length).toBeGreaterThanOrEqual(382);
    for (const lang of ['zh-CN', 'es', 'de'] as const) {
      const keys = Object.keys(TABLES[lang]);
      expect(en.filter((k) => !keys.includes(k)), `${lang} lacks`).toEqual([]);
      expect(keys.filter((k) => !en.includes(k)), `${lang} has beyond English`).toEqual([]);
    }
  });

  it('every translation keeps the placeholders of the English text', () => {
    for (const lang of ['zh-CN', 'es', 'de'] as const) {
      for (const [key, text] of Object.entries(TABLES[lang])) {
        expect(placeholders(text), `${lang} ${key}`).toEqual(placeholders(TABLES.en[key]));
      }
    }
  });

  it('keeps the fixed English wording', () => {
    const fixed: [string, string][] = [
      ['common.desktopOnly', 'Please run the desktop app (this is a browser preview)'],
      ['library.searchingEmpty', 'No clips matched. Try another description, or index this library first.'],
      ['files.confirmRemove', "Remove {name} from your Tovimar library?\n\nThe file stays on disk and won't be added back when the folder is rescanned."],
      ['files.confirmTrash.win', 'Move {name} to the Recycle Bin?\n\nThis deletes the file from disk and removes it from your library. You can restore it from the Recycle Bin.'],
      ['settings.clearConfirm', 'This clears all thumbnails, frames and indexes (your original media is untouched). You’ll need to re-import and re-index. Continue?'],
      ['project.deleteConfirm', "Delete project “{name}”? This can't be undone."],
      ['omni.placeholder', 'Describe a shot… “drone over a coastline at sunset”'],
      ['script.placeholder', 'Open on a drone shot of the coastline at sunrise.\nA city street at night, neon reflecting in the rain.\n…'],
      ['editor.untitled', 'Untitled cut'],
      ['project.defaultName', 'Untitled cut'],
    ];
    for (const [key, text] of fixed) expect(TABLES.en[key], key).toBe(text);
    expect(TABLES.en['script.exampleScript'].split('\n')).toHaveLength(5);
  });
});

describe('translate', () => {
  it.each([
    ['es', 'project.saveAs', undefined, 'Guardar como…'],
    ['es', 'common.save', undefined, 'Guardar'],
    ['de', 'library.missing', undefined, 'Fehlt'],
    ['de', 'editor.mainTrack', undefined, 'Hauptspur'],
    ['de', 'aux.faces-yunet-sface.name', undefined, 'Gesichter'],
    ['fr', 'common.save', undefined, 'Save'],
    ['toString', 'common.save', undefined, 'Save'],
    ['en', 'no.such.key', undefined, 'no.such.key'],
    ['en', 'files.trashFailed', { n: 2 }, '2 file(s) could not be deleted and were left in place.'],
    ['zh-CN', 'common.selectedN', { n: 3 }, '已选择 3 项'],
    ['en', 'search.error', { e: 'cost $& and $1 {n} }{' }, 'Search failed: cost $& and $1 {n} }{'],
    ['en', 'sidebar.sourcesSummary', { folders: 2 }, '2 folders · {items} items'],
    ['en', 'editor.clipsAndDur', { n: '{dur}', dur: '0:12' }, '{dur} clips · 0:12'],
  ] as const)('%s %s %o', (lang, key, values, expected) => {
    expect(translate(lang, key, values)).toBe(expected);
  });
});
