// The page's line icons, drawn in a 24-unit square and shown at 20 pixels. An unknown name
// draws an empty icon.

const PATHS: Record<string, string> = {
  play: "M8 5.5v13l10-6.5z",
  pause: "M8 5v14M16 5v14",
  stop: "M6.5 6.5h11v11h-11z",
  skipBack: "M6 5v14M18 5.5v13L8.5 12z",
  skipFwd: "M18 5v14M6 5.5v13l9.5-6.5z",
  loop: "M4 12a6 6 0 0 1 6-6h8M15 3l3 3-3 3M20 12a6 6 0 0 1-6 6H6M9 21l-3-3 3-3",
  cursor: "M6 3.5l12 7.5-5.2 1.3 3 6-2.6 1.3-3-6L6 17z",
  blade: "M12 3v18M8 7l4-4 4 4M6 12h3M15 12h3",
  range: "M4 5v14M20 5v14M4 12h16M8 9l-4 3 4 3M16 9l4 3-4 3",
  hand: "M8 12V6.5a1.5 1.5 0 0 1 3 0V11M11 10.5V5a1.5 1.5 0 0 1 3 0v6M14 10.5V6.5a1.5 1.5 0 0 1 3 0V14a6 6 0 0 1-6 6h-.5a5 5 0 0 1-4-2L4 14.5a1.5 1.5 0 0 1 2.3-2L8 14",
  zoom: "M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5L20 20M8 10.5h5M10.5 8v5",
  fit: "M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5",
  sparkle:
    "M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8zM18.5 15.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z",
  eq: "M6 4v16M12 4v16M18 4v16M4 15h4M10 8h4M16 13h4",
  gauge: "M4.5 17a8 8 0 1 1 15 0M12 13l4-5M11 13a1 1 0 1 0 2 0 1 1 0 0 0-2 0",
  fx: "M5 19l3-14h5M6 11h5M14 9l6 9M20 9l-6 9",
  activity: "M3 12h4l3-7 4 14 3-7h4",
  spectral: "M4 20V13M8 20V8M12 20V4M16 20V10M20 20V15",
  gear: "M12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1",
  keyboard: "M3 7h18v11H3zM6.5 10.5h1M10 10.5h1M13.5 10.5h1M17 10.5h.5M7 14.5h10",
  share: "M12 15V4M8 8l4-4 4 4M5 12v7h14v-7",
  search: "M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5L20 20",
  folder: "M3 6.5h6l2 2h10v10.5H3z",
  refresh: "M19 12a7 7 0 1 1-2-4.9M19 4v4h-4",
  export: "M12 4v11M8 11l4 4 4-4M5 19h14",
  import: "M12 20V9M8 13l4-4 4 4M5 5h14",
  chevR: "M9 5l7 7-7 7",
  plus: "M12 5v14M5 12h14",
  scissors:
    "M6.5 4a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5zM6.5 15a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5zM8.6 8.3L20 18M8.6 15.7L20 6",
  trash: "M4 7h16M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5",
  wave: "M3 12h2M7 8v8M11 4v16M15 7v10M19 10v4M21 12h0",
  mic: "M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM6 11a6 6 0 0 0 12 0M12 17v4M9 21h6",
  music:
    "M9 18V5l11-2v13M9 18a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM20 16a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z",
  magnet: "M6 4v8a6 6 0 0 0 12 0V4h-4v8a2 2 0 0 1-4 0V4zM6 8h4M14 8h4",
  follow: "M12 3v18M8 7l4-4 4 4M4 12h4M16 12h4",
  undo: "M9 14L4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3",
  history: "M3.5 12a8.5 8.5 0 1 0 2.5-6M3 4v4.5h4.5M12 8v4.5l3 2",
  ripple: "M3 12h4M17 12h4M9 8l-3 4 3 4M15 8l3 4-3 4M12 5v14",
};

/** The names of the icon set. */
export const ICON_NAMES: readonly string[] = Object.keys(PATHS);

export function Icon({ name, size = 20 }: { name: string; size?: number }) {
  const d = PATHS[name];
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {d ? <path d={d} /> : null}
    </svg>
  );
}
