// The three palettes of the page. A theme sets these variables on the themed stage; every other
// variable (style sheet :root) is the same in all themes. An unknown theme id draws the default
// palette and marks no theme button.

export const THEME_IDS = ["skymning", "vinter", "natt"] as const;
export type ThemeId = (typeof THEME_IDS)[number];

export const THEME_LABEL_KEYS: Record<ThemeId, string> = {
  skymning: "settings.themeSkymning",
  vinter: "settings.themeVinter",
  natt: "settings.themeNatt",
};

const VARIABLES = [
  "--bg-app",
  "--bg-0",
  "--bg-1",
  "--bg-2",
  "--bg-3",
  "--bg-hi",
  "--line",
  "--line-2",
  "--line-3",
  "--txt-hi",
  "--txt-mid",
  "--txt-lo",
  "--accent",
  "--accent-hi",
  "--accent-deep",
  "--accent-soft",
  "--accent-line",
  "--accent-glow",
  "--stage-1",
  "--stage-2",
  "--stage-3",
] as const;

// Columns in the order of VARIABLES.
const VALUES: Record<ThemeId, readonly string[]> = {
  skymning: [
    "#100c0a",
    "#161210",
    "#1b1613",
    "#221b17",
    "#14100d",
    "#2a221d",
    "rgba(255,238,222,.065)",
    "rgba(255,238,222,.11)",
    "rgba(255,238,222,.18)",
    "#f4efe7",
    "#a89e91",
    "#94887b",
    "#e8a87c",
    "#f0bb93",
    "#c98655",
    "rgba(232,168,124,.15)",
    "rgba(232,168,124,.55)",
    "rgba(232,168,124,.35)",
    "#1a1410",
    "#0d0a08",
    "#080605",
  ],
  vinter: [
    "#0c0f13",
    "#111519",
    "#161b20",
    "#1c2329",
    "#0e1216",
    "#242c34",
    "rgba(214,234,255,.07)",
    "rgba(214,234,255,.12)",
    "rgba(214,234,255,.2)",
    "#f0f4f9",
    "#9ba8b5",
    "#8494a6",
    "#a8cae8",
    "#c2dcf0",
    "#7ba0c2",
    "rgba(168,202,232,.15)",
    "rgba(168,202,232,.55)",
    "rgba(168,202,232,.4)",
    "#0e1620",
    "#090d12",
    "#05080b",
  ],
  natt: [
    "#050507",
    "#09090b",
    "#0d0d10",
    "#131318",
    "#070708",
    "#1a1a21",
    "rgba(206,212,235,.06)",
    "rgba(206,212,235,.1)",
    "rgba(206,212,235,.16)",
    "#eceef3",
    "#8e919c",
    "#7f828f",
    "#9aa7c4",
    "#b4c0da",
    "#6e7a98",
    "rgba(154,167,196,.13)",
    "rgba(154,167,196,.48)",
    "rgba(154,167,196,.3)",
    "#0a0a10",
    "#050507",
    "#030304",
  ],
};

export function isThemeId(id: string): id is ThemeId {
  return (THEME_IDS as readonly string[]).includes(id);
}

/** The variables a theme id sets; an unknown id gets the default palette. */
export function themeVariables(id: string): Record<string, string> {
  const values = VALUES[isThemeId(id) ? id : "skymning"];
  return Object.fromEntries(VARIABLES.map((name, i) => [name, values[i]!]));
}
