// Time texts: the Selection / View panel's m:ss.mmm fields and what they accept, the selection
// overlay's and the DJ palette's edge labels, and the whole seconds of the clip and media views.

/** m:ss.mmm, rounded to the millisecond; negative or non-finite times show as 0. */
export function clockText(t: number): string {
  const ms = Number.isFinite(t) && t > 0 ? Math.round(t * 1000) : 0;
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return `${m}:${String(s).padStart(2, "0")}.${String(ms % 1000).padStart(3, "0")}`;
}

/** h:mm:ss.mmm from an hour, m:ss.mmm below; a minus sign before negative times. */
export function edgeText(t: number): string {
  const neg = t < 0;
  const ms = Math.round(Math.abs(t) * 1000);
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  const tail = `${String(s).padStart(2, "0")}.${String(ms % 1000).padStart(3, "0")}`;
  const text = h > 0 ? `${h}:${String(m).padStart(2, "0")}:${tail}` : `${m}:${tail}`;
  return neg ? `-${text}` : text;
}

/** Minutes and seconds ("1:02.5") or plain seconds ("62.5"); anything else is null. */
export function parseClock(text: string): number | null {
  const s = text.trim();
  const mmss = /^(\d+):(\d{1,2}(?:\.\d*)?)$/.exec(s);
  if (mmss) {
    const sec = Number(mmss[2]);
    return sec < 60 ? Number(mmss[1]) * 60 + sec : null;
  }
  if (/^(\d+(?:\.\d*)?|\.\d+)$/.test(s)) return Number(s);
  return null;
}

/** m:ss below an hour, h:mm:ss from one hour. */
export function wholeClockText(sec: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(sec) ? sec : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}
