// The legend of a jamtiles tree, shared by the map pages: the classes of the tree's style
// (tiles.json "jamtiles:style"), or the built-in legend of a tree drawn without --style.
window.jamLegend = (function () {
  "use strict";
  const BUILT_IN = {
    name: "default",
    classes: [
      { class: 0, label: "free flow", color: "#00ff00" },
      { class: 1, label: "slow", color: "#80ff00" },
      { class: 2, label: "jam", color: "#ff0000" },
      { class: 3, label: "heavy jam", color: "#bf0000" },
      { class: 4, label: "standing", color: "#800000", closed: true },
    ],
  };

  // The style of the tree whose tiles.json this is.
  function styleOf(tileSet) {
    return (tileSet && tileSet["jamtiles:style"]) || BUILT_IN;
  }

  // Fills element with the style's name and one row per class shown.
  function draw(element, style) {
    if (!element) return;
    const title = document.createElement("div");
    title.className = "legend-title";
    title.textContent = "Style: " + (style.name || "unnamed");
    element.replaceChildren(title);
    for (const entry of style.classes) {
      if (entry.hidden) continue;  // free flow of a delay-only style is not drawn
      const row = document.createElement("div");
      row.className = "legend-class";
      row.dataset.class = entry.class;
      const swatch = document.createElement("span");
      swatch.className = "legend-swatch";
      swatch.style.background = entry.color;
      row.appendChild(swatch);
      row.appendChild(document.createTextNode(entry.label || ("class " + entry.class)));
      element.appendChild(row);
    }
  }

  // A MapLibre "match" expression: a feature's class to its colour in the style.
  function colorByClass(style) {
    const expression = ["match", ["get", "class"]];
    for (const entry of style.classes) expression.push(entry.class, entry.color);
    expression.push(style.classes[0].color);
    return expression;
  }

  return { BUILT_IN, styleOf, draw, colorByClass };
})();
