// A button that does one thing to the system: it asks first when the thing
// writes (a dialog that names what will change), is disabled and says so
// while its request runs, and reports how it ended beside itself.
import { useEffect, useRef, useState } from "preact/hooks";

export function Confirm({ title, children, confirmLabel = "Confirm", onConfirm, onCancel }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    d?.querySelector("button.confirm")?.focus();
  }, []);
  return (
    <dialog ref={ref} class="confirm-dialog" aria-label={title} onCancel={(e) => (e.preventDefault(), onCancel())}>
      <h2>{title}</h2>
      <div class="confirm-body">{children}</div>
      <div class="confirm-actions">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="confirm primary" onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </dialog>
  );
}

// run() returns a promise; its value goes to onDone, and describe(value)
// (when given) is the line shown after success. confirm is the dialog's
// text; without it the action runs at once (reads, previews). When idleWhen
// turns true the action forgets how it ended: a note about a result the page
// no longer shows (a preview dropped once sent or edited) would mislead.
export function Action({ label, run, confirm, confirmLabel, onDone, describe, danger, name, disabled, idleWhen }) {
  const [phase, setPhase] = useState("idle");
  const [asking, setAsking] = useState(false);
  const [note, setNote] = useState("");
  useEffect(() => {
    if (!idleWhen || phase === "running") return;
    setPhase("idle");
    setNote("");
  }, [idleWhen]);
  const go = async () => {
    setAsking(false);
    setPhase("running");
    setNote("");
    try {
      const v = await run();
      setPhase("done");
      setNote(describe ? describe(v) : "Done.");
      onDone && onDone(v);
    } catch (e) {
      setPhase("failed");
      setNote(e && e.message ? e.message : String(e));
    }
  };
  return (
    <span class="action" data-action={name || label} data-phase={phase}>
      <button
        type="button"
        class={danger ? "danger" : ""}
        disabled={disabled || phase === "running"}
        aria-busy={phase === "running" ? "true" : "false"}
        onClick={() => (confirm ? setAsking(true) : go())}
      >
        {phase === "running" ? label + "…" : label}
      </button>
      <span class={"action-note " + phase} role="status">
        {phase === "running" ? "Working…" : note}
      </span>
      {asking && (
        <Confirm title={label} confirmLabel={confirmLabel || label} onConfirm={go} onCancel={() => setAsking(false)}>
          {confirm}
        </Confirm>
      )}
    </span>
  );
}
