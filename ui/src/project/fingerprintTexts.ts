// The wording of a relinked file that does not match what the project promised.

import { clockText, type FingerprintTexts } from "./projectFile";
import { t, tCount } from "../platform/i18n";

export const fingerprintTexts: FingerprintTexts = {
  duration: (actual, expected) =>
    t("fp.duration", { actual: clockText(actual), expected: clockText(expected) }),
  channels: (actual, expected) =>
    t("fp.channels", { actual: tCount(actual, "media.channelsOne", "media.channelsMany"), expected }),
  sampleRate: (actual, expected) =>
    t("fp.sampleRate", { actual: actual.toLocaleString(), expected: expected.toLocaleString() }),
};
