// Reads the site's archive.json and shows how many points and levels the
// archive holds.
"use strict";

fetch("archive.json")
  .then((response) => {
    if (!response.ok) throw new Error("archive.json: HTTP " + response.status);
    return response.json();
  })
  .then((archive) => {
    document.getElementById("summary").textContent =
      archive.pointCount + " points in " + archive.levels.length + " levels";
  })
  .catch((error) => {
    document.getElementById("summary").textContent = "Cannot load the archive: " + error.message;
  });
