// A progress bar: filled to the percent, striped while the percent is unknown.

export function Bar({ pct, striped }: { pct: number; striped?: boolean }) {
  const indet = striped ?? pct < 0;
  const width = indet ? 100 : Math.min(100, Math.max(0, pct));
  return (
    <div class={`bar ${indet ? "indet" : ""}`}>
      <div class="bar-fill" style={{ width: `${width}%` }} />
    </div>
  );
}
