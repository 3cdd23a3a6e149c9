// The password change a user is held at after logging in until it is done:
// the two entries checked in the page, then the new password sent to the
// API and the browser sent on to the dashboard.
(function () {
  'use strict';
  var form = document.getElementById('changePasswordForm');
  var button = document.getElementById('submitBtn');
  var errorArea = document.getElementById('errorMsg');

  // Messages come from the server too: always inserted as text.
  function showError(message) {
    var alert = document.createElement('div');
    alert.className = 'alert alert-danger';
    alert.setAttribute('role', 'alert');
    alert.textContent = message;
    errorArea.replaceChildren(alert);
  }

  function setBusy(busy) {
    button.disabled = busy;
    button.textContent = busy ? 'SAVING...' : 'CHANGE PASSWORD';
  }

  // The button was disabled while the request ran, which dropped the focus
  // to the page: a refusal hands it to the form, to type the password again.
  function refused(message) {
    showError(message);
    document.getElementById('password').focus();
  }

  function envelopeMessage(text) {
    try {
      var answer = JSON.parse(text);
      if (answer && answer.error && answer.error.message) return answer.error.message;
    } catch (e) {
      // not the API's JSON: the generic message below
    }
    return 'Error changing password';
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    errorArea.replaceChildren();
    var password = document.getElementById('password').value;
    var confirmation = document.getElementById('password_confirm').value;
    // The minimum is the API's, written into the field by the server.
    var minimum = document.getElementById('password').minLength;
    if (password.length < minimum) {
      showError('Password must be at least ' + minimum + ' characters.');
      return;
    }
    if (password !== confirmation) {
      showError('Passwords do not match.');
      return;
    }
    setBusy(true);
    fetch('/api/v1/change_password', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: password })
    }).then(function (response) {
      return response.text().then(function (text) {
        setBusy(false);
        if (response.status === 200) {
          window.location.href = '/';
          return;
        }
        refused(envelopeMessage(text));
      });
    }, function () {
      setBusy(false);
      refused('Network error');
    });
  });
})();
