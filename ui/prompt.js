(function () {
  "use strict";
  var shell = window.__TANDREL__;
  var card = document.getElementById("card");
  var text = document.getElementById("text");
  if (!shell || !card) return;
  shell.listen("prompt-view", function (view) {
    text.textContent = view && view.kind === "detected" ? "Meeting detected" : "";
    card.hidden = false;
  });
  shell.listen("prompt-hidden", function () { card.hidden = true; });
  document.getElementById("dismiss").addEventListener("click", function () {
    shell.invoke("prompt_dismiss", { byUser: true });
  });
})();
