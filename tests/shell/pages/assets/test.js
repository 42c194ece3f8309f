window.moduleRan = true;
document.getElementById("root").textContent = "Проверка моста";
