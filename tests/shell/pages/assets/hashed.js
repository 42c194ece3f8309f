window.hashedRan = true;
