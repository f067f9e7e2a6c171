// Stands in for the front end until ui/ has been built.
const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Pallorin';
const line = document.createElement('p');
line.textContent = 'The interface has not been built yet (npm run build in ui/).';
root.append(heading, line);
