// Test helper: the page's users, logging in through the page's form and
// moving between its views, in the browser of test_browser.h.
//
// Thread safety: one Browser per thread.

#ifndef DVR_SAMPLES_ADMIN_BROWSER_SESSION_H_
#define DVR_SAMPLES_ADMIN_BROWSER_SESSION_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_browser.h"
#include "test_http_client.h"
#include "users_file.h"

namespace admin::test {

// An admin "ann" and a viewer "vic" in the console's users file.
inline void addUsers(Console& c) {
  using users::Role;
  const std::vector<users::User> people = {
      {"ann", Role::kAdmin, users::hashPassword("ann's secret", users::kMinIterations)},
      {"vic", Role::kViewer, users::hashPassword("vic's secret", users::kMinIterations)}};
  ASSERT_EQ(users::writeUsersFile(c.dir().path() + "/users.json", people), "");
}

// Logs in through the page's form and waits for the console to show.
inline void logIn(Browser& b, const std::string& user, const std::string& password) {
  ASSERT_TRUE(b.until("return !document.querySelector('#login').hidden"))
      << b.script("return document.body.innerText");
  b.type("#login-user", user);
  b.type("#login-password", password);
  b.click("#login-submit");
  ASSERT_TRUE(b.until("return !document.querySelector('#console').hidden && "
                      "document.querySelector('#who-name').textContent === '" + user + "'"))
      << b.script("return document.body.innerText");
}

// Shows a view of the page ("#admin", "#live", "#cam=1") and waits for it.
inline void showView(Browser& b, const std::string& hash) {
  b.script("location.hash = '" + hash + "'");
  ASSERT_TRUE(b.until("return document.querySelector('main > .view:not([hidden])') !== null && "
                      "document.querySelector('#nav a.current') !== null && "
                      "location.hash === '" + hash + "'"))
      << b.script("return document.body.innerText");
}

}  // namespace admin::test

#endif  // DVR_SAMPLES_ADMIN_BROWSER_SESSION_H_
