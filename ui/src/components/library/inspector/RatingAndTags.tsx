import { useEffect, useState } from 'react';
import { Plus, Star, X } from 'lucide-react';
import { isDesktop } from '../../../lib/bridge';
import { useT } from '../../../store/Store';
import { Section } from './parts';
import { useItemCommands } from '../../../store/commandHooks';

export function RatingAndTags({ path }: { path: string }) {
  const item = useItemCommands();
  const t = useT();
  const [tags, setTags] = useState<string[]>([]);
  const [rating, setRating] = useState(0);
  const [adding, setAdding] = useState(false);
  const [draft, setDraft] = useState('');

  useEffect(() => {
    let live = true;
    if (!isDesktop) {
      setTags(['favourite', 'b-roll']);
      setRating(4);
      return;
    }
    setTags([]);
    setRating(0);
    item
      .meta(path)
      .then((m) => {
        if (!live) return;
        setTags(m?.tags ?? []);
        setRating(m?.rating ?? 0);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [path, item]);

  const save = (nextTags: string[], nextRating: number) => {
    setTags(nextTags);
    setRating(nextRating);
    if (isDesktop) item.saveMeta(path, nextTags, nextRating).catch(() => {});
  };
  const addDraft = () => {
    const v = draft.trim();
    if (v && !tags.includes(v)) save([...tags, v], rating);
    setDraft('');
    setAdding(false);
  };

  return (
    <>
      <div className="flex gap-0.5 px-4 py-2" data-testid="rating">
        {[1, 2, 3, 4, 5].map((n) => (
          <button key={n} onClick={() => save(tags, n === rating ? 0 : n)} aria-label={`${n}`}>
            <Star size={15} className={n <= rating ? 'fill-amber-400 text-amber-400' : 'text-faint'} />
          </button>
        ))}
      </div>
      <Section title={t('inspector.myTags')}>
        <div className="flex flex-wrap gap-1">
          {tags.map((tag) => (
            <span key={tag} className="flex items-center gap-1 rounded-full bg-accent-soft px-2 py-px text-[11.5px] text-accent">
              {tag}
              <button onClick={() => save(tags.filter((x) => x !== tag), rating)}>
                <X size={10} />
              </button>
            </span>
          ))}
          {adding ? (
            <input
              autoFocus
              value={draft}
              placeholder={t('inspector.addTagPrompt')}
              onChange={(e) => setDraft(e.target.value)}
              onBlur={addDraft}
              onKeyDown={(e) => {
                if (e.key === 'Enter') addDraft();
                if (e.key === 'Escape') {
                  setDraft('');
                  setAdding(false);
                }
              }}
              className="w-28 rounded-full border border-accent bg-field px-2 py-px text-[11.5px] text-text outline-none"
            />
          ) : (
            <button
              onClick={() => setAdding(true)}
              className="flex items-center gap-0.5 rounded-full border border-dashed border-border px-2 py-px text-[11.5px] text-muted hover:text-text"
            >
              <Plus size={10} /> {t('inspector.addTag')}
            </button>
          )}
        </div>
      </Section>
    </>
  );
}
