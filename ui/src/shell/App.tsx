export function App() {
  return <main class="start">Morvane</main>;
}
