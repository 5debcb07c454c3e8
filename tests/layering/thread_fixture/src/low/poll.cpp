void Once(Clock& clock) { clock.Sleep(d, ctx); }  // not in a loop: not reported
void Polls(Clock& clock) {
  while (clock.Sleep(d, ctx)) {
    Check();
  }
  for (;;) {
    if (Done()) {
      return;
    }
    std::this_thread::sleep_for(d);
  }
  // while (x) { clock.Sleep(d, ctx); } in a comment: not reported
  for (int i = 0; i < 3; ++i)
  {
    Log("Sleep(1) in a literal: not reported");
  }
  clock.Sleep(d, ctx);  // after the loops: not reported
  do {
    usleep(10);
  } while (Busy());
}
