(function () {
  "use strict";
  var shell = window.__TANDREL__;
  var pill = document.getElementById("pill");
  if (!shell || !pill) return;
  pill.addEventListener("click", function () { shell.invoke("nub_open", {}); });
})();
