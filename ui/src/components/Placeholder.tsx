import { Film, Image as ImageIcon } from 'lucide-react';
import type { MediaKind } from '../lib/types';
import { seedHue } from '../lib/seed';

// A local stand-in for a card without a thumbnail: a soft gradient picked
// from the card's seed, with the kind's glyph. Nothing is fetched.

export function Placeholder({ seed, kind, className }: { seed: string; kind: MediaKind; className?: string }) {
  const a = seedHue(seed);
  const b = (a + 40) % 360;
  const Icon = kind === 'image' ? ImageIcon : Film;
  return (
    <div
      data-placeholder
      className={className}
      style={{
        background: `linear-gradient(135deg, hsl(${a} 35% 28%), hsl(${b} 45% 16%))`,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <Icon size={22} strokeWidth={1.5} color="rgba(255,255,255,0.35)" />
    </div>
  );
}
