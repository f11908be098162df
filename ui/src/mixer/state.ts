// The mixer's small always-loaded state: whether the view is open, and the transport's automation
// write switch, which the mixer's faders honour.

export { automationWrite } from "../audio/automationWrite";

export { mixerOpen } from "../platform/ui";
