import { useEffect, useState } from "preact/hooks";
import { invoke } from "./bridge";

// The start screen shown until the editor's own application shell is in place: the product
// name and the version the core reports.
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    invoke<string>("app_version").then(setVersion, (e: string) => setFailure(e));
  }, []);

  return (
    <main class="start">
      <h1>Morvane</h1>
      {version !== null && (
        <p class="mono" id="app-version">
          {version}
        </p>
      )}
      {failure !== null && <p role="alert">{failure}</p>}
    </main>
  );
}
