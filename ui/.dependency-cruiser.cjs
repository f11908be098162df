// The page's layers, bottom to top; each imports only the layers below it:
//   platform/                    bridge to the core, texts, toasts, modal and popup primitives, icons,
//                                preferences, themes, the command, region and panel registries
//   document/, commands/, audio/ the document, the edit graph it sends, running commands, the
//                                services the areas offer each other, and the transport
//   the areas                    timeline, tools, project, mixer, rack, djfx, settings
//   app/, main.tsx               the application: frame, start-up, the composition of the areas
// No area imports another: areas meet through commands, regions, panel tabs and the services the
// application provides them (commands/services.ts). `npm test` runs this check; any forbidden
// import fails it. Tests, benchmarks and fuzz readers may reach anywhere and are left out.
const AREAS = "(timeline|tools|project|mixer|rack|djfx|settings)";
const ABOVE_PLATFORM = `^src/(document|commands|audio|${AREAS.slice(1, -1)}|app)/`;

module.exports = {
  forbidden: [
    {
      name: "no-circular",
      severity: "error",
      comment: "Import cycles tie modules together so none can be read or tested alone.",
      from: {},
      to: { circular: true },
    },
    {
      name: "platform-imports-upward",
      severity: "error",
      comment:
        "platform/ is the bottom layer: it imports no document, command, audio, area or application module.",
      from: { path: "^src/platform/" },
      to: { path: ABOVE_PLATFORM },
    },
    {
      name: "document-imports-area",
      severity: "error",
      comment:
        "document/, commands/ and audio/ import only the platform and each other, never an area or the application.",
      from: { path: "^src/(document|commands|audio)/" },
      to: { path: `^src/(${AREAS.slice(1, -1)}|app)/` },
    },
    {
      name: "area-imports-area",
      severity: "error",
      comment:
        "An area reaches another area only through commands, regions, panel tabs or a service the application provides (commands/services.ts).",
      from: { path: `^src/${AREAS}/` },
      to: { path: `^src/${AREAS}/`, pathNot: "^src/$1/" },
    },
    {
      name: "app-imported",
      severity: "error",
      comment: "app/ is the top layer: nothing imports it.",
      from: { pathNot: "^src/(app/|main\\.tsx$)" },
      to: { path: "^src/app/" },
    },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    exclude: { path: "(\\.test\\.tsx?$|\\.bench\\.ts$|^src/testSetup\\.ts$|^fuzz/|/testDocs\\.ts$)" },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
  },
};
