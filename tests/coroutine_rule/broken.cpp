// Coroutines that break the rule for temporaries next to co_await, one statement per kind.
// Every statement marked "broken: WHY" must be reported on the marked line for that reason, and
// nothing else may be.
// Read by scripts/check-coroutines only; never compiled.

asio::awaitable<void> results_inside_larger_expressions(Peer& peer, Channel& channel) {
  Result<Description> offer = description_of(co_await peer.create_offer(), "offer");  // broken: not outermost
  Deadline limit(co_await asio::this_coro::executor, timeout);  // broken: not outermost
  co_return unwrap(co_await wait_for_message(client, type));  // broken: not outermost
  EXPECT_EQ(co_await channel.take(1), expected);  // broken: not outermost
  std::tie(ec, std::ignore) = co_await ws.async_write(bytes, token);  // broken: not outermost
  done->set_value(co_await std::move(flow));  // broken: not outermost
  Both both{co_await first(), co_await second()};  // broken: more than one co_await
}

asio::awaitable<void> results_in_conditions(Sender& tx, Watch& rx, Stop& limit) {
  if (!co_await tx.send(std::move(frame)))  // broken: in a condition
    co_return;
  while (co_await rx.changed(token) != WaitStatus::ok) {  // broken: in a condition
  }
  for (auto& item : co_await rx.all()) {  // broken: in a condition
  }
  switch (co_await rx.next()) {  // broken: in a condition
    case 1:
      break;
  }
}

asio::awaitable<void> temporaries_in_arguments(Client& client, Limit& limit, Gate& gate) {
  co_await spawn_blocking([hash, password] { return check(hash, password); });  // broken: not a named object
  Recv<Frame> next = co_await frames.recv(limit.token());  // broken: not a named object
  co_await signaling_recv(client, std::stop_token{});  // broken: not a named object
  co_await send_sdp(client, std::string(OFFER), peer_id);  // broken: not a named object
  co_await wait_for_message(client, "offer");  // broken: not a named object
  co_await sleep(std::chrono::hours(1));  // broken: not a named object
  co_await runtime::sleep(gate->pause_unit * pause_units);  // broken: not a named object
  co_await send_input_event(manager, input::MouseWheel{1});  // broken: not a named object
  co_await answer_with(*sink, connection::go_online(e));  // broken: not a named object
  Result<void> shared =  // broken: not a named object
      co_await run_sharing_session(*manager, std::move(peer), password_hash_, sharing_options());
  co_await connect_pair({}, loopback());  // broken: not a named object
  co_await channel.send(std::make_shared<int>(2));  // broken: not a named object
  co_await apply(connection, true, offer->get(), failure);  // broken: not a named object
}

asio::awaitable<void> temporaries_outside_arguments(Waits& waits, Channel& channel) {
  co_await [&channel]() -> asio::awaitable<void> { co_await channel.close(); }();  // broken: a lambda
  co_await ChannelClosed{channel};  // broken: a braced temporary
  co_await waits["offer"].recv();  // broken: a string literal
}

// Statements inside other statements are found too.
asio::awaitable<void> nested(Client& client, Limit& limit) {
  if (client.online())
    co_await client.send(client.id());  // broken: not a named object
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep(std::chrono::seconds(1));  // broken: not a named object
  };
  switch (kind) {
    case Kind::ping:
      co_await ws.async_ping({}, token);  // broken: not a named object
      break;
    default: {
      std::vector<Case> cases = {
          {"sleep", []() -> asio::awaitable<void> { co_await sleep(hours(1)); }},  // broken: not a named object
      };
    }
  }
}
