void Wait(Clock& clock) {
  while (clock.Sleep(d, ctx)) {}  // base runs the clocks: not reported
}
