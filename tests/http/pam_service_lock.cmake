set_tests_properties(ServeScriptPam.AnAccountLogsInWithItsPasswordAndItsRequestsRunAsIt
  ServeScriptPam.AWrongPasswordIsRefusedSlowlyAndLoggedWithoutIt
  ServeScriptPam.FailedLoginsHoldUpNoOneElse
  # A parameter's case is named with its printed parameter, as gtest_discover_tests names it.
  "Logins/ServeScriptLoginLimit.PastTheLimitAnAddressIsRefusedEvenTheRightPasswordAndOthersAreNot/PamOverHttps  # GetParam() = PamOverHttps"
  "Logins/ServeScriptLoginLimit.ManyRequestsAtOnceOfOneLoginNotSeenYetAllPass/PamOverHttps  # GetParam() = PamOverHttps"
  PROPERTIES RESOURCE_LOCK pam_service)
