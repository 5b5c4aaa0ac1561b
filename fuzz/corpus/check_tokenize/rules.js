/* block
comment */ // line
fetch(1); page.goto('x'); const page = 1; console.error(0); app['x']; app.goto(); await x; import('y')