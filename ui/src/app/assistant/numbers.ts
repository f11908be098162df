// Numbers as the assistant tools report and read them: rounding half up (toward positive
// infinity) to a number of decimals, and gains between linear factors and decibels.

/** x rounded half up to `decimals` places, with -0 written as 0. */
export function roundHalfUp(x: number, decimals: number): number {
  const f = 10 ** decimals;
  // The product is nudged by a relative epsilon so that 0.125 * 100 (12.499999…) still rounds up.
  const scaled = x * f;
  const r = Math.floor(scaled + 0.5 + Math.abs(scaled) * Number.EPSILON * 4) / f;
  return r === 0 ? 0 : r;
}

export const time3 = (x: number): number => roundHalfUp(x, 3);
export const pan2 = (x: number): number => roundHalfUp(x, 2);
export const db2 = (x: number): number => roundHalfUp(x, 2);
export const loud1 = (x: number): number => roundHalfUp(x, 1);

/** A linear gain in decibels: 20·log10(g) above 0.000001, else -120. */
export function dbOfGain(g: number): number {
  return g > 0.000001 ? 20 * Math.log10(g) : -120;
}

/** A decibel value as a linear gain: 0 at -60 dB or lower, else 10^(d/20). */
export function gainOfDb(d: number): number {
  return d <= -60 ? 0 : 10 ** (d / 20);
}
