app.step('Log in');
app.fill({ role: 'textbox', name: 'User' }, app.secret('user'));
app.click({ role: 'button', name: 'Sign in' });
app.assert(app.find({ text: 'Welcome' }), 'no welcome');