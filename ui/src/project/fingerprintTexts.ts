// The wording of a relinked file that does not match what the project promised.

import type { FingerprintTexts } from "../document/fingerprint";
import { wholeClockText } from "../document/timeText";
import { t, tCount } from "../platform/i18n";

export const fingerprintTexts: FingerprintTexts = {
  duration: (actual, expected) =>
    t("fp.duration", { actual: wholeClockText(actual), expected: wholeClockText(expected) }),
  channels: (actual, expected) =>
    t("fp.channels", { actual: tCount(actual, "media.channelsOne", "media.channelsMany"), expected }),
  sampleRate: (actual, expected) =>
    t("fp.sampleRate", { actual: actual.toLocaleString(), expected: expected.toLocaleString() }),
};
