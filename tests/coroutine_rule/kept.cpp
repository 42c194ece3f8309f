// Coroutines that keep the rule for temporaries next to co_await: nothing here is reported.
// Read by scripts/check-coroutines only; never compiled.

asio::awaitable<void> named_first(Peer& peer, Client& client, Limit& limit, Gate& gate) {
  const PromiseReply created = co_await peer.create_description(true);
  Result<Description> offer = description_of(created, "offer", "Failed to create offer: ");
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Deadline deadline(executor, timeout);
  std::stop_token token = limit.token();
  Recv<Frame> next = co_await frames.recv(std::move(token));
  auto verify = [hash = hash, password] { return check(hash, password); };
  bool ok = co_await spawn_blocking(std::move(verify));
  std::string type(OFFER);
  co_await send_sdp(client, std::move(type), peer_id, std::move(*offer));
  co_await handler(std::ref(state), *client, &limit, gate->unit, ns::kValue, args[0], args[i]);
  co_await send(channel, 1, -1, 2.5, 'x', true, false, nullptr);
  co_await ws.async_close(reason, tuple_awaitable);
  co_await (**slot)->recv(stop);
  co_await asio::async_initiate<decltype(tuple_awaitable), void(std::exception_ptr, T)>(
      std::move(initiation), tuple_awaitable);
  auto [ec, written] = co_await ws.async_write(bytes, tuple_awaitable);
  co_return co_await gathered_local_sdp(connection, std::move(stop));
}

asio::awaitable<bool> conditions_on_named_results(Sender& tx, Watch& rx) {
  const bool queued = co_await tx.send(std::move(frame));
  if (!queued)
    co_return false;
  if (auto sent = co_await tx.send(std::move(text)); !sent)
    co_return false;
  for (;;) {
    const WaitStatus status = co_await rx.changed(std::move(token));
    if (status != WaitStatus::ok)
      break;
  }
  if (rx.closed())
    co_await tx.close();
  // Temporaries outside a co_await statement are fine: co_await f(std::string("x")) in a
  // comment is not code, and neither is this "co_await g(h())".
  const std::string text = fmt::format("{}", std::string("x"));
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep(long_time);
  };
  co_return true;
}
