import {App} from './app.js';

new App(document.getElementById('root'));
