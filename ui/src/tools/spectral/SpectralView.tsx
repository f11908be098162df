// The spectral view, loaded the first time it opens: the spectrogram of the clip's window drawn
// cell by cell, a transparent surface on top to paint the cells to attenuate, and the buttons to
// clear the painting, attenuate, or cancel a running attenuation.

import { useEffect, useMemo, useRef } from "preact/hooks";
import { t } from "../../platform/i18n";
import { ModalCard } from "../../platform/modal";
import { PAINT_COLOR, spectrogramPixels } from "./spectral";
import { SpectralSession, type SpectralDeps, type SpectralTarget } from "./session";
import "./spectral.css";

interface Props {
  target: SpectralTarget;
  deps: SpectralDeps;
  onClose: () => void;
}

export default function SpectralView({ target, deps, onClose }: Props) {
  const session = useMemo(() => new SpectralSession(target, deps), [target, deps]);
  const image = useRef<HTMLCanvasElement>(null);
  const surface = useRef<HTMLCanvasElement>(null);
  const down = useRef(false);

  useEffect(() => {
    void session.load();
    return () => session.close();
  }, [session]);

  const spec = session.spectrogram.value;
  useEffect(() => {
    const c = image.current;
    const p = surface.current;
    if (!spec || !c || !p) return;
    c.width = p.width = spec.width;
    c.height = p.height = spec.height;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    const data = new ImageData(spectrogramPixels(spec), spec.width, spec.height);
    ctx.putImageData(data, 0, 0);
  }, [spec]);

  const paint = (e: PointerEvent) => {
    const p = surface.current;
    if (!p) return;
    const r = p.getBoundingClientRect();
    const cells = session.paint(e.clientX, e.clientY, r);
    const ctx = p.getContext("2d");
    if (!ctx) return;
    ctx.fillStyle = PAINT_COLOR;
    for (const cell of cells) {
      ctx.clearRect(cell.x, cell.row, 1, 1);
      ctx.fillRect(cell.x, cell.row, 1, 1);
    }
  };

  const clear = () => {
    const p = surface.current;
    p?.getContext("2d")?.clearRect(0, 0, p.width, p.height);
    session.clear();
  };

  const running = session.running.value;
  const painted = session.painted.value;
  return (
    <ModalCard
      name="spectral"
      label={t("spectral.title", { name: target.name })}
      onClose={onClose}
      class="sp-card"
    >
      <div class="modal-head">
        <h2>{t("spectral.title", { name: target.name })}</h2>
        <span class="sp-head-space" />
        <button
          class="btn sp-close"
          aria-label={t("common.close")}
          title={t("common.close")}
          onClick={onClose}
        >
          ×
        </button>
      </div>
      <div class="modal-body sp-body">
        {session.loading.value && <div class="sp-note">{t("spectral.analyzing")}</div>}
        {session.tooShort.value && <div class="sp-note">{t("spectral.tooShort")}</div>}
        {session.error.value && (
          <div class="sp-error" role="alert">
            {session.error.value}
          </div>
        )}
        <div class={`sp-stack ${spec ? "" : "empty"}`}>
          <canvas ref={image} class="sp-image" />
          <canvas
            ref={surface}
            class="sp-surface"
            onPointerDown={(e) => {
              if (e.button !== 0 || running) return;
              (e.currentTarget as HTMLCanvasElement).setPointerCapture(e.pointerId);
              down.current = true;
              paint(e);
            }}
            onPointerMove={(e) => {
              if (down.current) paint(e);
            }}
            onPointerUp={() => (down.current = false)}
            onPointerCancel={() => (down.current = false)}
          />
        </div>
      </div>
      <div class="modal-foot sp-foot">
        <span class="sp-hint">{t("spectral.hint")}</span>
        {running && (
          <button class="btn sp-cancel" onClick={() => session.cancel()}>
            {t("common.cancel")}
          </button>
        )}
        <button class="btn sp-clear" disabled={!painted || running} onClick={clear}>
          {t("spectral.clearBrush")}
        </button>
        <button
          class="btn accent sp-attenuate"
          disabled={!painted || running}
          onClick={() => void session.attenuate()}
        >
          {t(running ? "spectral.repairing" : "spectral.attenuate")}
        </button>
      </div>
    </ModalCard>
  );
}
