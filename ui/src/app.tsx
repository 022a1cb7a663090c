export function App() {
  return <div class="boot">Tessary</div>;
}
