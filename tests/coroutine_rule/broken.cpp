// Coroutines that break the rule for temporaries next to co_await, one statement per kind.
// Every statement marked "broken" must be reported, on the marked line, and no other.
// Read by scripts/check-coroutines only; never compiled.

asio::awaitable<void> results_inside_larger_expressions(Peer& peer, Channel& channel) {
  Result<Description> offer = description_of(co_await peer.create_offer(), "offer");  // broken
  Deadline limit(co_await asio::this_coro::executor, timeout);  // broken
  co_return unwrap(co_await wait_for_message(client, type));  // broken
  EXPECT_EQ(co_await channel.take(1), expected);  // broken
  std::tie(ec, std::ignore) = co_await ws.async_write(bytes, token);  // broken
  done->set_value(co_await std::move(flow));  // broken
  Both both{co_await first(), co_await second()};  // broken
}

asio::awaitable<void> results_in_conditions(Sender& tx, Watch& rx, Stop& limit) {
  if (!co_await tx.send(std::move(frame)))  // broken
    co_return;
  while (co_await rx.changed(token) != WaitStatus::ok) {  // broken
  }
  for (auto& item : co_await rx.all()) {  // broken
  }
  switch (co_await rx.next()) {  // broken
    case 1:
      break;
  }
}

asio::awaitable<void> temporaries_in_arguments(Client& client, Limit& limit, Gate& gate) {
  co_await spawn_blocking([hash, password] { return check(hash, password); });  // broken
  Recv<Frame> next = co_await frames.recv(limit.token());  // broken
  co_await signaling_recv(client, std::stop_token{});  // broken
  co_await send_sdp(client, std::string(kOffer), peer_id);  // broken
  co_await wait_for_message(client, "offer");  // broken
  co_await sleep(std::chrono::hours(1));  // broken
  co_await runtime::sleep(gate->pause_unit * pause_units);  // broken
  co_await send_input_event(manager, input::MouseWheel{1});  // broken
  co_await answer_with(*sink, connection::go_online(e));  // broken
  Result<void> shared =  // broken
      co_await run_sharing_session(*manager, std::move(peer), password_hash_, sharing_options());
  co_await connect_pair({}, loopback());  // broken
  co_await channel.send(std::make_shared<int>(2));  // broken
  co_await apply(connection, true, offer->get(), failure);  // broken
}

// Statements inside other statements are found too.
asio::awaitable<void> nested(Client& client, Limit& limit) {
  if (client.online())
    co_await client.send(client.id());  // broken
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep(std::chrono::seconds(1));  // broken
  };
  switch (kind) {
    case Kind::ping:
      co_await ws.async_ping({}, token);  // broken
      break;
    default: {
      std::vector<Case> cases = {
          {"sleep", []() -> asio::awaitable<void> { co_await sleep(hours(1)); }},  // broken
      };
    }
  }
}
